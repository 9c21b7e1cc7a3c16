// A pairing started over BLE before its link lands: the start's refusals, a
// second start while one is parked, and a cancel of the parked pairing.
#include <gtest/gtest.h>

#include "core/platform/runtime/safe_runtime.h"
#include "core/platform/runtime/task_list.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/services/pairing/pairing_test_support_internal.h"
#include "testing/recording_pairing_listener.h"
#include "testing/temp_dir.h"

namespace qv::pairing {
namespace detail_nearby_pairing_ble_start_test {

using namespace test_support;

// The link as the start sees it: one parked pairing at most, nothing lands.
struct ParkingDial final : PairingBleDial {
  std::optional<QvError> hidden_error, target_error, dial_error;
  std::optional<std::string> parked;
  bool cancelled = false;
  bool available() override { return true; }
  bool pending() override { return parked && !cancelled; }
  bool live_link() override { return false; }
  std::optional<QvError> hidden(std::string_view) override { return hidden_error; }
  Result<std::string> target(std::string_view) override {
    if (target_error) return std::unexpected(*target_error);
    return std::string("AA:BB");
  }
  Status stash_and_dial(const std::string&, const std::string& pairing_id, Run, std::function<void(const QvError&)>) override {
    if (dial_error) return std::unexpected(*dial_error);
    parked = pairing_id;
    return {};
  }
  bool cancel(const std::string& pairing_id) override {
    if (parked != pairing_id || cancelled) return false;
    cancelled = true;
    return true;
  }
};

struct BleStart : ::testing::Test {
  std::shared_ptr<SafeRuntime> runtime = *SafeRuntime::create();
  TaskList tasks;
  ::qv::testing::TempDir dir;
  std::shared_ptr<LivePairingState> state = std::make_shared<LivePairingState>();
  std::shared_ptr<::qv::testing::SafePairingListener> listener = std::make_shared<::qv::testing::SafePairingListener>();
  std::shared_ptr<ParkingDial> dial = std::make_shared<ParkingDial>();
  PairingIdentity identity = make_identity("Alpha");
  std::shared_ptr<NearbyPairing> pairing;
  BleStart() {
    state->load_pairing_records(dir.path(), Key32{7});
    state->set_pairing_listener(listener);
    NearbyPairingPorts p;
    p.identity = [this]() -> Result<PairingIdentity> { return identity.clone(); };
    p.ble = dial;
    pairing = std::make_shared<NearbyPairing>(state, std::move(p), runtime, &tasks);
  }
  ~BleStart() override { tasks.abort_all(); }
};

TEST_F(BleStart, ASecondStartWhileOneIsParkedAndACancelOfTheParkedOne) {
  auto first = pairing->begin_pairing_over_ble("00112233aabbccdd");
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(dial->parked, *first);
  EXPECT_EQ(pairing->begin_pairing_over_ble("00112233aabbccdd").error().text, "pairing already in progress");
  // Cancelled before its link landed: the listener hears it, the peer nothing
  // (no link, nothing in flight).
  ASSERT_TRUE(pairing->cancel_pairing(*first));
  EXPECT_TRUE(dial->cancelled);
  EXPECT_EQ(listener->read([](auto& l) { return l.failed; }), std::vector<std::string>{"nearby pairing: cancelled"});
  EXPECT_TRUE(state->snapshot_inflight_pairings().empty());
}

TEST_F(BleStart, TheStartPassesOnTheLinksRefusals) {
  struct Case {
    const char* name;
    std::function<void(ParkingDial&)> set;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"hidden", [](auto& d) { d.hidden_error = QvError(ErrorKind::InvalidArgument, "pair target hidden: x"); },
       "pair target hidden: x"},
      {"no fresh sighting", [](auto& d) { d.target_error = QvError(ErrorKind::Transport, "not in range"); }, "not in range"},
      {"dial refused", [](auto& d) { d.dial_error = QvError(ErrorKind::Transport, "max central BLE links reached (1)"); },
       "max central BLE links reached (1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *dial = ParkingDial{};
    c.set(*dial);
    auto r = pairing->begin_pairing_over_ble("00112233aabbccdd");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
    EXPECT_FALSE(dial->parked);
  }
}

// The pairing's own tasks hold the pairing: were it to own its runtime, a task
// frame alive at shutdown would keep the runtime (and its threads) past its
// owner, and drop it on one of its own threads.
TEST(NearbyPairingOwnership, ThePairingBorrowsItsRuntime) {
  auto runtime = *SafeRuntime::create();
  std::weak_ptr<SafeRuntime> weak = runtime;
  TaskList tasks;
  auto pairing = std::make_shared<NearbyPairing>(std::make_shared<LivePairingState>(), NearbyPairingPorts{}, runtime, &tasks);
  runtime.reset();
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(pairing->cancel_pairing("00"));
}

}  // namespace detail_nearby_pairing_ble_start_test
}  // namespace qv::pairing
