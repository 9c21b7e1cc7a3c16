#include "core/services/sessions/receiver/receiver_lifecycle.h"

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "testing/eventually.h"

namespace qv::sessions {
namespace detail_receiver_lifecycle_test {

using qv::testing::eventually;

// What a shell listener sees of the slot while it is destroyed: it reads the
// slot from another thread, as a listener handing its end to the shell's
// threads would, and notes whether that read got through.
struct SlotProbe {
  NearbyReceiverSlot* slot = nullptr;
  bool armed = false;
  std::thread reader;
  std::atomic<bool> read{false};
  bool lock_was_free = false;
};

class ProbingNearbyListener final : public IncomingNearbyListener {
 public:
  explicit ProbingNearbyListener(SlotProbe& probe) : probe_(probe) {}
  ~ProbingNearbyListener() override {
    if (!probe_.armed) return;
    probe_.reader = std::thread([&p = probe_] {
      (void)p.slot->running();
      p.read = true;
    });
    probe_.lock_was_free = eventually([&] { return probe_.read.load(); });
  }
  void on_incoming_nearby_session(IncomingNearbySession, std::vector<transfer::FileMeta>, CommittedOffsets) override {}
  void on_quick_share_incoming(IncomingNearbySession, std::vector<transfer::FileMeta>) override {}

 private:
  SlotProbe& probe_;
};

// The record a stopped receiver left.
NearbyReceiverRecord stopped_record(std::shared_ptr<IncomingNearbyListener> listener) {
  NearbyReceiverRecord r;
  r.nearby_listener = std::move(listener);
  r.shutdown = std::make_shared<std::atomic<bool>>(true);
  return r;
}

TEST(NearbyReceiverSlot, AReplacedRecordAndItsListenersGoAfterTheLockIsReleased) {
  struct Case {
    const char* name;
    std::function<void(NearbyReceiverSlot&, NearbyReceiverRecord)> replace;
  };
  const Case cases[] = {
      {"install", [](NearbyReceiverSlot& slot, NearbyReceiverRecord r) { slot.install(std::move(r)); }},
      {"claim", [](NearbyReceiverSlot& slot, NearbyReceiverRecord r) { ASSERT_TRUE(slot.claim(std::move(r))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SlotProbe probe;
    NearbyReceiverSlot slot;
    probe.slot = &slot;
    slot.install(stopped_record(std::make_shared<ProbingNearbyListener>(probe)));
    probe.armed = true;
    c.replace(slot, stopped_record(nullptr));
    probe.armed = false;
    ASSERT_TRUE(probe.reader.joinable()) << "the replaced record's listener was not released";
    probe.reader.join();
    EXPECT_TRUE(probe.lock_was_free);
  }
}

}  // namespace detail_receiver_lifecycle_test
}  // namespace qv::sessions
