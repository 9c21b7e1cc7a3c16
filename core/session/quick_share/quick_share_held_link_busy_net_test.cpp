// A typed code for a peer this device holds a paired link to rides that
// link only once the link's listener stops reading it. While an inbound
// session still reads the link (the peer's candidates wait for their rung),
// the listener cannot stop: after the takeover's bound the code fails and
// says why, and the link goes back to its listener when that session ends.
#include "core/services/sessions/core_road/core_road_test_support_internal.h"
#include "core/session/download_dir.h"
#include "core/session/quick_share/quick_share_ble_fixture_internal.h"
#include "core/wires/control/control_codec.h"
#include "testing/log_capture.h"
#include "testing/null_receive_listener.h"

namespace qv::quick_share {
namespace detail_quick_share_held_link_busy_net_test {

using ::qv::testing::eventually;

class NoCards final : public sessions::IncomingNearbyListener {
 public:
  void on_incoming_nearby_session(sessions::IncomingNearbySession, std::vector<transfer::FileMeta>,
                                  sessions::CommittedOffsets) override {}
  void on_quick_share_incoming(sessions::IncomingNearbySession, std::vector<transfer::FileMeta>) override {}
};

// B runs a receiver, so candidates A sends on the held link start a
// receive on it that waits for A's rung.
struct BusyHeldLink : ble_fixture::QuickShareOverAHeldLink {
  std::unique_ptr<sessions::CoreReceiver> rx;

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(QuickShareOverAHeldLink::SetUp());
    ASSERT_NO_FATAL_FAILURE(pair());
    ASSERT_TRUE(session::session_set_download_dir(*b->session, b->dir->path() / "downloads"));
    auto started = sessions::start_nearby_only_receiver(*b->session, std::make_shared<::qv::testing::NullReceiveListener>(),
                                                        std::make_shared<NoCards>(),
                                                        sessions::core_road_test::loopback_options());
    ASSERT_TRUE(started) << started.error().text;
    rx = std::move(*started);
  }
  void TearDown() override {
    if (rx) rx->stop();
  }
  // A opens a send on the link it holds to B and never picks its rung.
  void start_a_receive_on_b() {
    auto raw = a->link->ble_raw_conn_for("B-radio");
    ASSERT_TRUE(raw);
    auto line = wires::encode_control_line(wires::Candidates{std::string(32, 'c'), {}, std::nullopt});
    ASSERT_TRUE(line) << line.error().text;
    ASSERT_TRUE(a->link->write_line(*raw, *line));
  }
};

INSTANTIATE_TEST_SUITE_P(Radios, BusyHeldLink,
                         ::testing::Values(::qv::testing::CoreRadio::Direct, ::qv::testing::CoreRadio::Actor),
                         ::qv::testing::CoreRadioName{});

TEST_P(BusyHeldLink, ATypedCodeFailsWhileAnInboundSessionReadsTheLinkAndTheLinkIsServedAgainAfter) {
  ::qv::testing::LogCapture logs;
  ASSERT_NO_FATAL_FAILURE(start_a_receive_on_b());
  ASSERT_TRUE(eventually([&] { return logs.count("candidates reply written — waiting for the sender's rung") == 1; }));

  auto card = qa->show();
  ASSERT_TRUE(card) << card.error().text;
  auto pid = while_time_runs([&] { return qb->begin_from_code(card->numeric_code); });
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error().text,
            "ble held wire A-radio: post-pairing listener still active (an inbound transfer is in progress) — "
            "rendezvous deferred");
  EXPECT_EQ(logs.count("quick-share rendezvous is riding the authenticated BLE link this device already holds to the "
                       "peer — no second dial"),
            1u);
  EXPECT_EQ(logs.count("quick-share rendezvous could not take over the held BLE link within 10s — an inbound "
                       "session is still reading it"),
            1u);
  EXPECT_TRUE(ha->read([](auto& h) { return h.words.empty(); }));

  // The receive gives up on A's rung; the link is B's paired link again,
  // read by a listener.
  EXPECT_TRUE(eventually([&] {
    cores.clock().advance(1'000);
    return held_and_served();
  }));
}

}  // namespace detail_quick_share_held_link_busy_net_test
}  // namespace qv::quick_share
