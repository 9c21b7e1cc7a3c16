// Two core sessions on one simulated medium: they hear each other, dial, open
// the link and carry lines and control messages across it.
#include "core/session/ble/session_ble_link.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/platform/runtime/safe_runtime.h"
#include "core/services/discovery/unified_registry.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/session/discovery/session_discovery_host.h"
#include "core/session/peer_links/offer_peer_link.h"
#include "core/transports/ble/ble_link_transport.h"
#include "core/wires/ble/ble_frame.h"
#include "testing/ble_cores.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"

namespace qv::ble {
namespace {

using qv::testing::BleCore;
using qv::testing::BleCores;
using qv::testing::CoreRadio;
using qv::testing::eventually;

// A line of `n` bytes that no router consumes, different at every position.
std::string payload(std::size_t n, char seed) {
  std::string s(n, 'x');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
  return s;
}

std::optional<std::string> next_line(BleCore& c, ports::BleRawConnection& raw) {
  auto line = c.session->runtime()->block_on(raw.recv_line());
  if (!line) return std::nullopt;
  return *line;
}

class TwoCoresOn : public ::testing::Test {
 protected:
  TwoCoresOn(ble::sim::SimMediumConfig medium, CoreRadio radio) : cores(medium, {}, radio) {}
  void SetUp() override {
    a = &cores.add("A-radio");
    b = &cores.add("B-radio");
    ASSERT_TRUE(a->link->start_ble_control("everyone"));
    ASSERT_TRUE(b->link->start_ble_control("everyone"));
  }
  // A dials B and both sides see the link up; B's dispatcher is handed the
  // link with A's first line. Returns (A's raw conn to B, B's handoff).
  std::pair<std::shared_ptr<ports::BleRawConnection>, LinkHandoff> open_link() {
    EXPECT_TRUE(eventually([&] { return !a->sightings().empty(); }));
    EXPECT_TRUE(a->link->ble_dial_peer("B-radio", false));
    EXPECT_TRUE(eventually([&] {
      return a->link->role_state_of("B-radio") == 1 && b->link->role_state_of("A-radio") == 1 &&
             a->link->conn_peer_compat("B-radio") && b->link->conn_peer_compat("A-radio");
    }));
    auto raw = a->link->ble_raw_conn_for("B-radio");
    EXPECT_TRUE(raw);
    EXPECT_TRUE(a->link->write_line(*raw, R"({"type":"session-hello","sessionId":"first"})"));
    std::optional<LinkHandoff> handed;
    EXPECT_TRUE(eventually([&] { return (handed = b->dispatched->take()).has_value(); }));
    return {raw, handed.value_or(LinkHandoff{})};
  }

  BleCores cores;
  BleCore* a = nullptr;
  BleCore* b = nullptr;
};

// The scenarios run once with each radio: the direct simulated one, and the
// radio actor over the GATT-level simulation.
class TwoCores : public TwoCoresOn, public ::testing::WithParamInterface<CoreRadio> {
 protected:
  explicit TwoCores(ble::sim::SimMediumConfig medium = {}) : TwoCoresOn(medium, GetParam()) {}
};
INSTANTIATE_TEST_SUITE_P(Radios, TwoCores, ::testing::Values(CoreRadio::Direct, CoreRadio::Actor),
                         [](const auto& info) { return info.param == CoreRadio::Direct ? "Direct" : "Actor"; });

// Scenarios that steer the direct radio's own knobs.
class DirectCores : public TwoCoresOn {
 protected:
  DirectCores() : TwoCoresOn({}, CoreRadio::Direct) {}
};

TEST_P(TwoCores, EachHearsTheOthersIdentityBeacon) {
  for (auto [me, other] : {std::pair{a, b}, std::pair{b, a}}) {
    SCOPED_TRACE(me->address);
    ASSERT_TRUE(eventually([&] {
      for (const auto& s : me->sightings())
        if (s.peer_key == other->address && s.identity_form && s.token_hex == other->visible_key) return true;
      return false;
    }));
    EXPECT_FALSE(me->sightings().front().hidden);
  }
}

TEST(TwoCoresRows, EachListsTheOtherAsAStrangerRow) {
  BleCores cores;
  BleCore& a = cores.add("A-radio");
  BleCore& b = cores.add("B-radio");
  auto routing = nearby::session_nearby_routing(*a.session);
  ASSERT_TRUE(routing) << routing.error().text;
  ASSERT_TRUE(a.link->start_ble_control("everyone"));
  ASSERT_TRUE(b.link->start_ble_control("everyone"));
  ASSERT_TRUE(eventually([&] {
    for (const auto& row : (*routing)->registry().snapshot())
      if (row.key == "ble:" + b.visible_key) return true;
    return false;
  }));
}

TEST_P(TwoCores, ADialOpensOneLinkWithTheOpeningLines) {
  auto [raw, handed] = open_link();
  ASSERT_TRUE(raw);
  EXPECT_FALSE(a->link->role_holds_live_inbound("B-radio"));
  EXPECT_TRUE(b->link->role_holds_live_inbound("A-radio"));
  EXPECT_EQ(handed.first_line, R"({"type":"session-hello","sessionId":"first"})");
  // Both sides took the other's compat from its "mtu-adv" and its seal salt.
  EXPECT_EQ(a->link->conn_peer_compat("B-radio"), 2u);
  EXPECT_EQ(b->link->conn_peer_compat("A-radio"), 2u);
  EXPECT_TRUE(a->link->ble_conn_accessor("B-radio"));
  EXPECT_TRUE(b->link->ble_conn_accessor("A-radio"));
}

TEST_P(TwoCores, LinesCrossByteIdenticalAtEveryMtu) {
  for (std::uint16_t mtu : {std::uint16_t{23}, std::uint16_t{185}, std::uint16_t{517}}) {
    SCOPED_TRACE(mtu);
    cores.medium().set_link_mtu("A-radio", "B-radio", mtu);
    auto [raw_a, handed] = open_link();
    ASSERT_TRUE(raw_a && handed.raw);
    const std::size_t budget = wires::mtu_adv_frame_budget(mtu, mtu).value();
    EXPECT_EQ(a->link->conn_budget("B-radio"), budget);
    EXPECT_EQ(b->link->conn_budget("A-radio"), budget);
    for (std::size_t n : {0u, 1u, 7u, 22u, 4096u, 65536u}) {
      SCOPED_TRACE(n);
      const std::string ab = payload(n, 1), ba = payload(n, 2);
      ASSERT_TRUE(a->link->write_line(*raw_a, ab));
      ASSERT_TRUE(b->link->write_line(*handed.raw, ba));
      EXPECT_EQ(next_line(*b, *handed.raw), ab);
      EXPECT_EQ(next_line(*a, *raw_a), ba);
    }
    EXPECT_EQ(wires::ble_frame_count(65536, budget), mtu == 23 ? 4370u : mtu == 517 ? 130u : 65536u / 177u + 1);
    // Control messages through each side's transport.
    BleLinkTransport ta(raw_a, {}, nullptr), tb(handed.raw, {}, nullptr);
    wires::Cancel cancel{std::string(32, 'c'), std::string("user")};
    ASSERT_TRUE(a->session->runtime()->block_on(ta.send(cancel)));
    auto got = b->session->runtime()->block_on(tb.recv());
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, wires::ControlMessage(cancel));
    ASSERT_TRUE(b->session->runtime()->block_on(tb.send(wires::Pause{std::string(32, 'd')})));
    auto back = a->session->runtime()->block_on(ta.recv());
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, wires::ControlMessage(wires::Pause{std::string(32, 'd')}));
    // End the link for the next MTU.
    a->link->teardown_ble_control_wire("B-radio", true);
    ASSERT_TRUE(eventually([&] {
      return a->link->role_state_of("B-radio") == 255 && b->link->role_state_of("A-radio") == 255;
    }));
  }
}

// Both dials must be in flight before either connects: the medium delivers
// after a latency in virtual time, and the clock only moves when the test
// says, so the two connect requests cross however the machine schedules.
// Direct radio only: the actor's dial takes four round trips, and the two
// cores' threads do not keep pace with the steps, so one dial may be up
// before the other side's is in flight.
class CrossingDials : public TwoCoresOn {
 protected:
  static constexpr std::uint64_t kLatencyMs = 5;
  CrossingDials() : TwoCoresOn(ble::sim::SimMediumConfig{.latency_ms = kLatencyMs}, CoreRadio::Direct) {}
  // Polls `done`, stepping the clock by one latency between polls.
  template <class F>
  bool stepping_until(F done) {
    return eventually([&] {
      if (done()) return true;
      cores.clock().advance(kLatencyMs);
      return false;
    });
  }
};

TEST_F(CrossingDials, SimultaneousDialsEndInOneLink) {
  ASSERT_TRUE(stepping_until([&] { return !a->sightings().empty() && !b->sightings().empty(); }));
  qv::testing::LogCapture logs;
  ASSERT_TRUE(a->link->ble_dial_peer("B-radio", false));
  ASSERT_TRUE(b->link->ble_dial_peer("A-radio", false));
  BleCore* greater = a->visible_key > b->visible_key ? a : b;
  BleCore* lesser = greater == a ? b : a;
  const std::string g_key = greater == a ? "B-radio" : "A-radio";  // the lesser, as the greater knows it
  const std::string l_key = greater == a ? "A-radio" : "B-radio";
  // The roles settle before the refused side's drop is logged: wait for both.
  ASSERT_TRUE(stepping_until([&] {
    return greater->link->role_holds_live_inbound(g_key) && lesser->link->role_state_of(l_key) == 1 &&
           !lesser->link->role_holds_live_inbound(l_key) &&
           logs.count("REFUSING a BLE link and asking the radio to drop it") >= 1;
  }));
  bool reason0 = false;
  for (const auto& e : logs.events())
    reason0 |= e.message == "REFUSING a BLE link and asking the radio to drop it" &&
               e.fields.find("our committed central to this peer is the link both ends keep") != std::string::npos;
  EXPECT_TRUE(reason0);
  // The kept link carries lines both ways.
  auto raw_l = lesser->link->ble_raw_conn_for(l_key);
  ASSERT_TRUE(raw_l);
  ASSERT_TRUE(lesser->link->write_line(*raw_l, R"({"type":"session-hello","sessionId":"x"})"));
  std::optional<LinkHandoff> handed;
  ASSERT_TRUE(stepping_until([&] { return (handed = greater->dispatched->take()).has_value(); }));
  EXPECT_EQ(handed->first_line, R"({"type":"session-hello","sessionId":"x"})");
}

TEST_F(DirectCores, ATooLargeDropShrinksTheBudgetAndTheRetransmissionPasses) {
  auto [raw, handed] = open_link();
  ASSERT_TRUE(raw && handed.raw);
  ASSERT_EQ(a->link->conn_budget("B-radio"), 182u);
  const std::string line = payload(300, 3);
  cores.medium().drop_sends("A-radio", ports::FrameDropKind::TooLarge, 1);
  ASSERT_TRUE(a->link->write_line(*raw, line));  // its first frame is refused by the radio
  ASSERT_TRUE(eventually([&] { return a->link->conn_budget("B-radio") == 20u; }));
  ASSERT_TRUE(a->link->write_line(*raw, line));  // the sender's retransmission
  EXPECT_EQ(next_line(*b, *handed.raw), line);
  // A "queue-full" drop only warns; "no-link" tears the conn down.
  cores.medium().drop_sends("A-radio", ports::FrameDropKind::QueueFull, 1);
  ASSERT_TRUE(a->link->write_line(*raw, "x"));
  cores.medium().drop_sends("A-radio", ports::FrameDropKind::NoLink, 1);
  ASSERT_TRUE(a->link->write_line(*raw, "y"));
  ASSERT_TRUE(eventually([&] { return !a->link->has_live_ble_conn("B-radio"); }));
}

TEST_P(TwoCores, DialRulesOverTheMedium) {
  auto [raw, handed] = open_link();
  auto again = a->link->ble_dial_peer("B-radio", false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "a GATT link to this peer is already active (per-peer rule)");
}

// The actor's platform refuses four adverts in a row: the core restarts its
// advertiser three times, then gives up.
TEST(ActorCores, FourAdvertisingRefusalsGiveThreeRestartsThenGiveUp) {
  BleCores cores({}, {}, CoreRadio::Actor);
  BleCore& a = cores.add("A-radio");
  a.station->refuse_advertising(4);
  qv::testing::LogCapture logs;
  ASSERT_TRUE(a.link->start_ble_control("everyone"));
  ASSERT_TRUE(eventually(
      [&] { return logs.count("the platform GAVE UP advertising: nothing this device shows can be seen") == 1; }));
  EXPECT_EQ(logs.count("the platform refused to advertise — restarting our own advertiser and waiting for its next answer"),
            3u);
  EXPECT_EQ(a.link->is_ble_advertising_up(), 0);
}

// With the adapter off the air the link still starts, dials and stops: every
// radio operation succeeds, and nothing reaches the air or comes back.
TEST(BleAdapterDisabled, EveryOperationStillSucceeds) {
  BleCores cores;
  sim::SimRadioKnobs off;
  off.disable_adapter = true;
  BleCore& a = cores.add("A-radio", off);
  BleCore& b = cores.add("B-radio");
  EXPECT_TRUE(a.radio->adapter_disabled());
  ASSERT_TRUE(a.link->start_ble_control("everyone"));
  ASSERT_TRUE(b.link->start_ble_control("everyone"));
  EXPECT_TRUE(a.link->ble_dial_peer("B-radio", false));
  EXPECT_TRUE(a.link->stop_ble_control());
  EXPECT_TRUE(b.sightings().empty()) << "a radio off the air shows nothing";
  EXPECT_EQ(b.link->conn_count(), 0u);
}

// The BLE side of the path offers and of the discovery host: a device counts
// as linked only while the connection its handle names exists, and a device
// in the auto-reconnect set is known to the host without a LAN anchor.
TEST_P(TwoCores, APeerLinkNeedsTheConnectionItsHandleNames) {
  open_link();
  a->link->note_ble_handle("dev-b", "B-radio");
  a->link->note_ble_handle("dev-gone", "gone-radio");
  EXPECT_TRUE(session::offer_peer_link(*a->session, "dev-b"));
  EXPECT_FALSE(session::offer_peer_link(*a->session, "dev-gone")) << "a handle whose connection is gone";
  EXPECT_FALSE(session::offer_peer_link(*a->session, "dev-unknown"));
  EXPECT_FALSE(session::offer_peer_link(nullptr, "dev-b"));

  session::SessionDiscoveryHost host(a->session, {});
  EXPECT_FALSE(host.reconnect_or_anchor_known("dev-b"));
  a->link->reconnect_peer_upsert("dev-b", "B-radio");
  EXPECT_TRUE(host.reconnect_or_anchor_known("dev-b"));
}

}  // namespace
}  // namespace qv::ble
