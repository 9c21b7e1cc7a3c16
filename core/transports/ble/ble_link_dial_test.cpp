// Dials: one that never settles, the dial policy, simultaneous dials, the
// served-central ceiling and the rescan.
#include "core/transports/ble/ble_link.h"

#include <algorithm>
#include <future>

#include <nlohmann/json.hpp>

#include "core/domain/crypto/hex.h"
#include "core/transports/ble/ble_link_test_support_internal.h"
#include "core/transports/ble/ble_link_transport.h"
#include "core/wires/ble/advert_beacon.h"
#include "testing/log_capture.h"

namespace qv::ble::link_test {
namespace {

using qv::testing::eventually;

TEST_F(BleLinkTest, ADialNothingSettlesTimesOutAndHoldsTheScan) {
  // A sweep period whose passes never meet the watch's deadlines, so each
  // step below wakes exactly the sleeper it names.
  BleTimings t;
  t.sweep_period_ms = 3000;
  make(t);
  start();
  const std::uint64_t t0 = clock.mono_ms();
  ASSERT_TRUE(link->ble_dial_peer("peer", false));
  EXPECT_EQ(link->role_state_of("peer"), 0);
  EXPECT_EQ(radio->count("connect"), 1u);
  link->spawn_dial_watch("peer");
  ASSERT_TRUE(clock.wait_for_sleeper(t0 + 20000));
  clock.advance(20000);
  ASSERT_TRUE(eventually([&] { return link->role_state_of("peer") == 4; }));
  const auto scans_before = radio->count("start_scan");
  ASSERT_TRUE(clock.wait_for_sleeper(t0 + 25000));
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(timed_out.empty()) << "the grace is not over";
  }
  clock.advance(5000);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(mu);
    return timed_out.size() == 1;
  }));
  EXPECT_EQ(timed_out[0].second, "BLE dial timed out (no connect result)");
  // The sweep releases the hold once it is 10 s old: not at 28 s, at 31 s.
  ASSERT_TRUE(clock.wait_for_sleeper(t0 + 28000));
  clock.advance(3000);
  ASSERT_TRUE(clock.wait_for_sleeper(t0 + 31000));
  EXPECT_EQ(link->role_state_of("peer"), 4);
  EXPECT_EQ(radio->count("start_scan"), scans_before) << "the scan is held";
  clock.advance(3000);
  ASSERT_TRUE(eventually([&] { return link->role_state_of("peer") == 255; }));
  EXPECT_TRUE(eventually([&] { return radio->count("start_scan") > scans_before; }));
}

TEST_F(BleLinkTest, DialPolicyRevocationAndUnpairWinOverARunningTransfer) {
  struct Case {
    const char* name;
    bool tier, revoked, unpaired, vouched;
    bool may;
  };
  const Case cases[] = {
      {"stranger", false, false, false, false, false},
      {"paired", true, false, false, false, true},
      {"a transfer vouches for a stranger", false, false, false, true, true},
      {"revoked, transfer running", true, true, false, true, false},
      {"unpaired, transfer running", true, false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string d = c.name;
    if (c.tier) trust->set_tier(d, wires::PeerTier::Paired);
    if (c.revoked) trust->revoke(d);
    if (c.unpaired) trust->unpair(d);
    if (c.vouched) trust->vouch(d);
    EXPECT_EQ(link->may_dial_peer(d), c.may);
  }
}

// A transfer's redial of a paired peer is answered by the link that comes
// up for it: its own dial, once the redial's challenge is on the way (so the
// link is proven, not left unproven), or the peer's own inbound link when
// this device's dial failed and the peer's came instead.
TEST_F(BleLinkTest, ATransferRedialIsAnsweredByItsChallengedDialOrThePeersLink) {
  start();
  struct Case {
    const char* name;
    bool own_dial_lands;
  };
  const Case cases[] = {{"its own dial lands", true}, {"its own dial fails, the peer's link comes", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string device(64, static_cast<char>('b' + n));
    const std::string addr = "peer-" + std::to_string(n++);
    trust->set_tier(device, wires::PeerTier::Paired);
    link->reconnect_peer_upsert(device, addr);
    const std::size_t connects = radio->count("connect");
    auto redial = std::async(std::launch::async, [&] {
      return runtime->block_on(link->ble_transfer_reconnect(std::chrono::milliseconds(30'000), device));
    });
    ASSERT_TRUE(eventually([&] { return radio->count("connect") == connects + 1; }));
    if (c.own_dial_lands) {
      link->ble_on_connected(addr, addr, true, 185);
    } else {
      link->ble_on_dial_failed(addr);
      link->ble_on_connected(addr, addr, false, 185);
    }
    const bool answered = redial.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!answered) clock.advance(30'000);  // the unanswered redial times out instead of holding the test
    auto conn = redial.get();
    EXPECT_TRUE(answered);
    ASSERT_TRUE(conn) << conn.error().text;
    EXPECT_EQ(*conn, addr);
    std::lock_guard l(auth->mu);
    EXPECT_EQ(std::count(auth->challenged.begin(), auth->challenged.end(), addr), c.own_dial_lands ? 1 : 0);
  }
}

TEST_F(BleLinkTest, SimultaneousDialsKeepTheGreaterKeysCentral) {
  // Our key 0102... is less than the peer's: its inbound gives way to our central.
  struct Disc final : DiscoverySink {
    void on_ble_sighting(const BleSighting&) override {}
    std::optional<std::string> visible_key_of(std::string_view) override { return key; }
    std::string key;
  };
  for (const auto& [theirs, admitted] : {std::pair{std::string("ffffffffffffffff"), false},
                                         std::pair{std::string("0000000000000000"), true}}) {
    SCOPED_TRACE(theirs);
    auto disc = std::make_shared<Disc>();
    disc->key = theirs;
    BleLinkDeps deps;
    deps.runtime = runtime;
    deps.tasks = &tasks;
    deps.context = std::make_shared<BleContext>(BleTimings{}, &clock);
    deps.identity.visible_key_hex = "0102030405060708";
    deps.discovery = disc;
    auto l = BleLink::create(std::move(deps));
    auto r = std::make_shared<RecordingRadio>();
    l->set_ble_radio(r);
    ASSERT_TRUE(l->start_ble_control("everyone"));
    ASSERT_TRUE(l->ble_dial_peer("peer", false));
    l->ble_on_connected("peer", "peer", true, 185);  // our dial landed
    qv::testing::LogCapture logs;
    l->ble_on_connected("peer", "peer", false, 185);  // and the peer's too
    EXPECT_EQ(l->role_holds_live_inbound("peer"), admitted);
    EXPECT_EQ(l->role_state_of("peer"), 1);
    EXPECT_EQ(r->count("release_peripheral"), admitted ? 0u : 1u);
    EXPECT_EQ(r->count("release_central"), admitted ? 1u : 0u);
    if (!admitted) EXPECT_EQ(logs.count("REFUSING a BLE link and asking the radio to drop it"), 1u);
    l->stop_ble_control();
  }
}

// Keeps the links the dispatcher is handed, so an inbound link stays after its first line.
class KeepLinks final : public ControlLineReceiver {
 public:
  void take_control_link(LinkHandoff) override {}
};

class ServedCeilingTest : public BleLinkTest {
 protected:
  // One served central "old" that proved itself a while ago, at a served
  // ceiling of 1; then "new" comes in past the eviction grace. Whether "new"
  // was admitted.
  bool second_central_admitted(bool old_first_line_read) {
    radio->ceiling = 1;
    radio->caps.flags[3] = false;
    receivers.dispatcher = std::make_shared<KeepLinks>();
    BleTimings t;
    t.sweep_period_ms = 1'000'000;  // no liveness pass ends the silent served central meanwhile
    make(t);
    start();
    link->ble_on_connected("old", "old", false, 185);
    if (old_first_line_read) {
      EXPECT_TRUE(deliver("old", R"({"type":"session-hello","sessionId":"s"})", 182));
      EXPECT_TRUE(eventually([&] { return !link->link_busy_reason("old", "old"); }));
    }
    sm::TableOutput out;
    link->with_role([&](const RoleState* rs) {
      auto* w = const_cast<RoleState*>(rs);
      auto p = w->row("old")->payload;
      w->set_row("old", BleLinkState::UpAuth, p, static_cast<std::int64_t>(clock.mono_ms()), "authenticated", out);
      return 0;
    });
    out.flush();
    link->ble_on_connected("new", "new", false, 185);
    EXPECT_EQ(link->role_state_of("new"), 255) << "inside the grace the served central keeps its slot";
    clock.advance(120000);
    link->ble_on_connected("new", "new", false, 185);
    return link->role_state_of("new") == 1;
  }
};

TEST_F(ServedCeilingTest, AnIdleServedCentralIsGivenUpPastTheGrace) {
  EXPECT_TRUE(second_central_admitted(true));
  EXPECT_EQ(link->role_state_of("old"), 255);
}

TEST_F(ServedCeilingTest, OneWhoseHandshakeIsInFlightKeepsItsSlot) {
  qv::testing::LogCapture logs;
  EXPECT_FALSE(second_central_admitted(false));
  EXPECT_EQ(link->role_state_of("old"), 2);
  EXPECT_EQ(logs.count("an inbound central was refused at the adapter's served ceiling, and the central holding the "
                       "slot cannot be given up: old has a handshake still in flight"),
            1u);
}

TEST_F(BleLinkTest, ARescanRestartsTheScanOnlyWhenNothingHoldsItBack) {
  struct Case {
    const char* name;
    bool started;
    bool dialing;  // a dial outstanding holds the scan
    bool restarts;
  };
  const Case cases[] = {
      {"BLE control running, nothing held", true, false, true},
      {"a dial outstanding holds the scan", true, true, false},
      {"BLE control not started", false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drop_link();
    radio = std::make_shared<RecordingRadio>();
    make();
    if (c.started) start();
    if (c.dialing) ASSERT_TRUE(link->ble_dial_peer("peer", false));
    const auto stops = radio->count("stop_scan");
    const auto starts = radio->count("start_scan");
    EXPECT_EQ(link->restart_scan_for_rescan(), c.restarts);
    EXPECT_EQ(radio->count("stop_scan") - stops, c.restarts ? 1u : 0u);
    EXPECT_EQ(radio->count("start_scan") - starts, c.restarts ? 1u : 0u);
  }
}

}  // namespace
}  // namespace qv::ble::link_test
