// A send to a quick-share peer reached over the simulated medium alone: the
// session was made over the link (a scanned card without an address), and
// the send's control rides that link; the receiving user is asked once.
#include <gtest/gtest.h>

#include "core/services/nearby/send/own_device_send.h"
#include "core/services/sessions/core_road/core_road_test_support_internal.h"
#include "core/services/sessions/sender/send_test_support_internal.h"
#include "core/session/download_dir.h"
#include "core/session/nearby_host/core_nearby_host.h"
#include "core/session/quick_share/quick_share_ble_fixture_internal.h"
#include "core/session/quick_share/session_quick_share_records.h"
#include "testing/log_capture.h"

namespace qv::quick_share {
namespace detail_quick_share_ble_send_net_test {

using ::qv::testing::eventually;
using sessions::core_road_test::CountingReceiveListener;
using sessions::core_road_test::read_all;
namespace fs = std::filesystem;

// Accepts every quick-share consent card from a thread of its own, as the
// user's click would.
class AcceptQuickCards final : public sessions::IncomingNearbyListener {
 public:
  // The core is held weakly, so this listener, which is itself handed to the session and to its
  // receiver, adds no ownership of the core.
  explicit AcceptQuickCards(std::weak_ptr<session::CoreSession> core) : core_(std::move(core)) {}
  void on_incoming_nearby_session(sessions::IncomingNearbySession, std::vector<transfer::FileMeta>,
                                  sessions::CommittedOffsets) override {
    // A card that arrives by this callback is only counted, never accepted; the test expects the
    // count to stay at zero.
    other_cards_.fetch_add(1);
  }
  void on_quick_share_incoming(sessions::IncomingNearbySession s, std::vector<transfer::FileMeta>) override {
    // The count goes up before the accept is scheduled, so a send that got its consent through
    // this card already finds it counted.
    cards_.fetch_add(1);
    sessions::core_road_test::accept_nearby_card_soon(core_, s.session_id);
  }
  int cards() const { return cards_.load(); }
  int other_cards() const { return other_cards_.load(); }

 private:
  std::weak_ptr<session::CoreSession> core_;
  // Atomic because the callbacks can run on another thread than the test body that reads the
  // counts.
  std::atomic<int> cards_{0}, other_cards_{0};
};

// B sends and A receives. The receiver is declared last, so it is destroyed before the two
// listeners declared above it.
struct QuickShareBleSend : ble_fixture::QuickShareOverBle {
  std::shared_ptr<CountingReceiveListener> rx_listener = std::make_shared<CountingReceiveListener>();
  std::shared_ptr<AcceptQuickCards> cards;
  std::unique_ptr<sessions::CoreReceiver> rx;

  // A receives.
  void SetUp() override {
    // A fatal assertion only leaves the function it stands in; the wrapper makes a failed base
    // setup or share stop this setup too.
    ASSERT_NO_FATAL_FAILURE(QuickShareOverBle::SetUp());
    ASSERT_NO_FATAL_FAILURE(share_by_scan());
    ASSERT_TRUE(session::session_set_download_dir(*a->session, a->dir->path() / "downloads"));
    cards = std::make_shared<AcceptQuickCards>(a->session);
    // One object is both registered on the session and passed to the receiver below, so cards from
    // either route land in the same counters.
    sessions::register_incoming_nearby_listener(*a->session, cards);
    auto started = sessions::start_nearby_only_receiver(*a->session, rx_listener, cards,
                                                        sessions::core_road_test::loopback_options());
    ASSERT_TRUE(started) << started.error().text;
    rx = std::move(*started);
  }
  void TearDown() override {
    // The receiver is null when setup stopped before starting it.
    if (rx) rx->stop();
  }
  fs::path write_file(const std::string& name, std::size_t size) {
    const fs::path p = b->dir->path() / "outbox" / name;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    // The bytes follow from the position: 17, 148, then 279 cut to 23. As 131 is odd, each run of
    // 256 bytes holds every value once.
    for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 131 + 17) & 0xff));
    return p;
  }
};

INSTANTIATE_TEST_SUITE_P(Radios, QuickShareBleSend,
                         ::testing::Values(::qv::testing::CoreRadio::Direct, ::qv::testing::CoreRadio::Actor),
                         ::qv::testing::CoreRadioName{});

TEST_P(QuickShareBleSend, AFileReachesThePeerOverTheQuickShareLink) {
  const fs::path one = write_file("one.bin", 200'000);
  auto files = sessions::describe_send_files({one}, 64 * 1024);
  ASSERT_TRUE(files);
  nearby::OwnDeviceSend send;
  send.peer = id(*a);
  send.files = *files;
  send.listener = std::make_shared<sessions::send_test::RecordingListener>();
  nearby::CoreNearbyHostOptions o;
  // The port is read from the running receiver, so the host can only be set up once the fixture
  // has started it.
  o.peer_data_port = rx->data_addr()->port;
  auto host = std::make_shared<nearby::CoreNearbyHost>(b->session, o);
  host->set_quick_share_records(std::make_shared<SessionQuickShareRecords>(b->session));
  qv::testing::LogCapture logs;
  // The ladder runs on its own thread because this one has to keep stepping the virtual clock
  // until it returns. The host and the send are captured by value, so the task holds its own
  // copies.
  auto running = std::async(std::launch::async, [host, send] { return nearby::run_nearby_send_ladder(host, send); });
  while (running.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) cores.clock().advance(20);
  auto handle = running.get();
  ASSERT_TRUE(handle) << handle.error().text;
  EXPECT_EQ(logs.count("send ladder: this rung carried the send"), 1u);
  EXPECT_EQ(cards->cards(), 1);
  EXPECT_EQ(cards->other_cards(), 0);
  // The transfer takes the session the ladder returned and the same file list that was offered
  // through it.
  auto started = sessions::start_core_transfer(*b->session, *handle, sessions::CoreTransferRequest{send.files});
  ASSERT_TRUE(started) << started.error().text;
  ASSERT_TRUE(eventually([&] {
    // Virtual time still moves only when stepped here, so the wait for completion advances it on
    // each poll.
    cores.clock().advance(20);
    return rx_listener->completed() == 1;
  }));
  // Compared only after the receiver has reported completion, when the file is expected to be
  // whole.
  EXPECT_EQ(read_all(a->dir->path() / "downloads" / "one.bin"), read_all(one));
  EXPECT_EQ(rx_listener->failed(), 0);
  // The session stays for the next send.
  EXPECT_TRUE(qa->lookup_quick_share_record(id(*b)));
}

}  // namespace detail_quick_share_ble_send_net_test
}  // namespace qv::quick_share
