// Session lanes on a paired post-pairing BLE link, between two cores on the
// simulated medium, each scenario on both radios: a session's mirror gets
// its standby lane when the link is adopted or when it registers while the
// link is up; a control line its LAN lost still crosses on the lane; a lane
// the peer opens joins the session's mirror; lanes of other sessions and
// stale links are refused.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "core/domain/crypto/hex.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/services/nearby/mirror/control_mirror.h"
#include "core/session/nearby_host/core_nearby_host.h"
#include "core/session/nearby_host/nearby_host_state.h"
#include "core/transports/ble/ble_conn.h"
#include "core/transports/ble/ble_link.h"
#include "core/wires/mux/mux_link.h"
#include "testing/ble_cores.h"
#include "testing/ble_pair_by_digits.h"
#include "testing/eventually.h"
#include "testing/fake_control_transport.h"
#include "testing/log_capture.h"

namespace qv::nearby {
namespace detail_ble_standby_lanes_sim_test {

using ::qv::testing::BleCore;
using ::qv::testing::BleCores;
using ::qv::testing::CoreRadio;
using ::qv::testing::eventually;

std::string id(BleCore& c) { return c.link->identity().device_id; }

wire::LaneId sid_n(std::uint8_t n) {
  wire::LaneId sid{};
  sid[0] = 0x5e;
  sid[15] = n;
  return sid;
}

// A session mirror over a (fake) LAN control line.
struct LanSession {
  std::shared_ptr<qv::testing::FakeControlTransport> lan =
      std::make_shared<qv::testing::FakeControlTransport>(qv::testing::FakeTransportFlags{.lan = true});
  std::shared_ptr<ControlMirror> mirror;
  explicit LanSession(const WaitClock& clock) : mirror(std::make_shared<ControlMirror>(lan, WireKind::Lan, clock)) {}
  bool has_ble() const {
    for (const auto& w : mirror->wires())
      if (w.kind == WireKind::Ble && w.alive) return true;
    return false;
  }
};

struct BleStandbyLanes : ::testing::TestWithParam<CoreRadio> {
  BleStandbyLanes() : cores({}, {}, GetParam()) {}
  BleCores cores;
  BleCore* a = nullptr;
  BleCore* b = nullptr;
  std::shared_ptr<qv::testing::SafePairingListener> la = std::make_shared<qv::testing::SafePairingListener>();
  std::shared_ptr<qv::testing::SafePairingListener> lb = std::make_shared<qv::testing::SafePairingListener>();

  void SetUp() override {
    a = &cores.add("A-radio", {}, {.pairing = true});
    b = &cores.add("B-radio", {}, {.pairing = true});
    qv::testing::start_paired_control(*a, la);
    qv::testing::start_paired_control(*b, lb);
  }
  // The post-pairing session on `on`'s conn to `peer` is whole: its entry
  // is made a step before its lanes are.
  static bool session_armed(BleCore& on, BleCore& peer, const char* conn) {
    auto raw = on.link->ble_raw_conn_for(conn);
    return raw && on.link->post_pairing_cancel_handle(id(peer), *raw).has_value();
  }
  void pair() {
    qv::testing::pair_by_digits(cores, *b, *a, lb, la);
    ASSERT_TRUE(eventually([&] {
      cores.clock().advance(20);
      return b->link->ble_conn_is_authenticated("A-radio") && a->link->ble_conn_is_authenticated("B-radio") &&
             session_armed(*a, *b, "B-radio") && session_armed(*b, *a, "A-radio");
    }));
  }
  static void open(BleCore& on, BleCore& peer, const wire::LaneId& sid, const LanSession& s) {
    CoreNearbyHost host(on.session);
    host.control_peer_mirror_open(id(peer), sid, s.mirror, {});
  }
  // Runs `task` on the core's runtime while the clock moves; none when it
  // has not completed within the wait.
  template <class T>
  std::optional<T> run(BleCore& on, boost::asio::awaitable<T> task) {
    auto got = std::make_shared<std::optional<T>>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    boost::asio::co_spawn(on.session->runtime()->executor(), std::move(task), [got, done](std::exception_ptr, T r) {
      got->emplace(std::move(r));
      done->store(true);
    });
    if (!eventually([&] {
          cores.clock().advance(20);
          return done->load();
        }))
      return std::nullopt;
    return std::move(*got);
  }
  // The next line `s`'s mirror receives, its LAN line cut.
  std::optional<Result<wires::ControlMessage>> recv_after_cut(BleCore& on, LanSession& s) {
    s.mirror->mark_dead(0, "cut");
    return run(on, s.mirror->recv());
  }
  bool send_after_cut(BleCore& on, LanSession& s, wires::ControlMessage m) {
    s.mirror->mark_dead(0, "cut");
    auto sent = run(on, s.mirror->send(std::move(m)));
    return sent && *sent;
  }
};

INSTANTIATE_TEST_SUITE_P(Radios, BleStandbyLanes, ::testing::Values(CoreRadio::Direct, CoreRadio::Actor),
                         ::qv::testing::CoreRadioName{});

// Mirrors that lived before the link was adopted get their lane at adoption;
// a "paused" the sender's mirror sends once its LAN is cut reaches the
// receiver's mirror over the link.
TEST_P(BleStandbyLanes, LiveMirrorsAreReArmedWhenTheLinkIsAdoptedAndTalkOnAfterTheLanIsCut) {
  LanSession on_a(cores.clock()), on_b(cores.clock());
  open(*a, *b, sid_n(1), on_a);
  open(*b, *a, sid_n(1), on_b);
  EXPECT_FALSE(on_a.has_ble() || on_b.has_ble());
  qv::testing::LogCapture logs;
  pair();
  // Each side logs its re-arm just after its mirror took the lane.
  constexpr std::string_view kReArmed = "BLE re-armed as standby control on a live session mirror";
  ASSERT_TRUE(eventually([&] { return on_a.has_ble() && on_b.has_ble() && logs.count(kReArmed) >= 2; }));
  EXPECT_EQ(logs.count(kReArmed), 2u);
  // The LAN stays the active wire while it lives.
  EXPECT_EQ(on_a.mirror->best_alive_kind(), WireKind::Lan);

  const std::string sid_text = crypto::hex_lower(sid_n(1));
  ASSERT_TRUE(send_after_cut(*a, on_a, wires::Paused{.session_id = sid_text}));
  auto got = recv_after_cut(*b, on_b);
  ASSERT_TRUE(got && *got) << (got ? got->error().text : "nothing arrived");
  ASSERT_TRUE(std::holds_alternative<wires::Paused>(**got));
  EXPECT_EQ(std::get<wires::Paused>(**got).session_id, sid_text);
  // And back.
  ASSERT_TRUE(send_after_cut(*b, on_b, wires::Resumed{.session_id = sid_text}));
  auto back = recv_after_cut(*a, on_a);
  ASSERT_TRUE(back && *back);
  EXPECT_TRUE(std::holds_alternative<wires::Resumed>(**back));
}

// A mirror registered while the link is up gets its lane at once; one whose
// peer alone opened the lane gets it when the peer's first line arrives;
// lines of a session without a mirror stay with the listener.
TEST_P(BleStandbyLanes, LanesOfSessionsThatStartWhileTheLinkIsUp) {
  // Each side re-arms the mirrors it holds once it has adopted the link, a
  // step after the link is served: a mirror registered before that step
  // would get this side's own lane, not the peer's. Mirrors held from the
  // start show when both sides have taken it.
  LanSession adopted_a(cores.clock()), adopted_b(cores.clock());
  open(*a, *b, sid_n(9), adopted_a);
  open(*b, *a, sid_n(9), adopted_b);
  pair();
  ASSERT_TRUE(eventually([&] { return adopted_a.has_ble() && adopted_b.has_ble(); }));
  LanSession on_a(cores.clock()), on_b(cores.clock());
  open(*a, *b, sid_n(2), on_a);
  EXPECT_TRUE(on_a.has_ble());

  // B's mirror of the session; A opens its own lane (no mirror on A).
  qv::testing::LogCapture logs;
  session_nearby_host(*b->session)->register_peer_mirror(id(*a), sid_n(3), on_b.mirror);
  EXPECT_FALSE(on_b.has_ble());
  auto lane = a->link->mux_lane_open_local(id(*b), sid_n(3));
  ASSERT_TRUE(lane);
  const std::string sid3 = crypto::hex_lower(sid_n(3));
  auto sent = run(*a, lane->send(wires::Paused{.session_id = sid3}));
  ASSERT_TRUE(sent && *sent);
  // The lane is logged just after the mirror took it.
  constexpr std::string_view kReAdmitted = "peer-opened BLE lane re-admitted as standby control on its live session mirror";
  ASSERT_TRUE(eventually([&] {
    cores.clock().advance(20);
    return on_b.has_ble() && logs.count(kReAdmitted) >= 1;
  }));
  EXPECT_EQ(logs.count(kReAdmitted), 1u);
  auto got = recv_after_cut(*b, on_b);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(std::get<wires::Paused>(**got).session_id, sid3);

  // A session B holds no mirror for: its line is the listener's, no lane.
  auto stray = a->link->mux_lane_open_local(id(*b), sid_n(4));
  ASSERT_TRUE(stray);
  auto stray_sent = run(*a, stray->send(wires::Paused{.session_id = crypto::hex_lower(sid_n(4))}));
  ASSERT_TRUE(stray_sent && *stray_sent);
  for (int i = 0; i < 20; ++i) cores.clock().advance(20);
  EXPECT_EQ(logs.count(kReAdmitted), 1u);
  EXPECT_EQ(logs.count("a peer-opened session lane ended before its first line was read"), 0u);
}

// The session-lane operations refuse what the link cannot carry.
TEST_P(BleStandbyLanes, TheSessionLaneOperationsRefuse) {
  EXPECT_EQ(a->link->mux_lane_open_local(id(*b), sid_n(1)), nullptr) << "no link yet";
  pair();
  auto raw = a->link->ble_raw_conn_for("B-radio");
  ASSERT_TRUE(raw);
  auto handle = a->link->post_pairing_cancel_handle(id(*b), *raw);
  ASSERT_TRUE(handle);
  EXPECT_TRUE(handle->first && handle->second);
  // Another write turn of the same conn: the session served a link now gone.
  ports::BleRawConnection stale(raw->conn_id(), raw->radio(), raw->link(), nullptr, nullptr, raw->gen() + 1, nullptr, 0);
  EXPECT_FALSE(a->link->post_pairing_cancel_handle(id(*b), stale));
  EXPECT_FALSE(a->link->post_pairing_cancel_handle("not-the-peer", *raw));

  std::vector<std::shared_ptr<mux::MuxLane>> lanes;
  for (std::uint8_t n = 1; n <= 4; ++n) lanes.push_back(a->link->mux_lane_open_local(id(*b), sid_n(n)));
  for (const auto& l : lanes) EXPECT_TRUE(l);
  EXPECT_EQ(a->link->mux_lane_open_local(id(*b), sid_n(5)), nullptr) << "the fifth lane";
  EXPECT_EQ(mux::mux_route_sid(*handle->first, sid_n(5)).error().text, "mux: session lane cap reached");
  EXPECT_EQ(a->link->mux_lane_open_local(id(*b), sid_n(1)), nullptr) << "a routed session";
  lanes.front().reset();
  EXPECT_EQ(mux::mux_route_sid(*handle->first, sid_n(1)).error().text,
            "mux: sid is already routed or retired on this link");
  // A cancelled listener ends its lanes.
  ASSERT_TRUE(a->link->cancel_post_pairing("B-radio"));
  auto ended = run(*a, lanes.back()->recv());
  ASSERT_TRUE(ended);
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().text, "post-pairing listener stopped");
}

}  // namespace detail_ble_standby_lanes_sim_test
}  // namespace qv::nearby
