#include "core/transports/ble/ble_link.h"

#include <nlohmann/json.hpp>

#include "core/domain/crypto/hex.h"
#include "core/transports/ble/ble_link_test_support_internal.h"
#include "core/transports/ble/ble_link_transport.h"
#include "core/wires/ble/advert_beacon.h"
#include "testing/log_capture.h"

namespace qv::ble::link_test {
namespace {

using qv::testing::eventually;

class BleLinkTest : public LinkFixture {
 protected:
  void start(std::string_view mode = "everyone") { ASSERT_TRUE(link->start_ble_control(mode)); }
};

TEST_F(BleLinkTest, OpeningLinesNameTheMtuAndOnlyTheInboundSideOffersANonce) {
  start();
  link->ble_on_connected("peer-in", "peer-in", /*is_central=*/false, 185);
  link->ble_on_connected("peer-out", "peer-out", /*is_central=*/true, 247);
  for (const auto& [conn, mtu, inbound] :
       {std::tuple{std::string("peer-in"), 185, true}, std::tuple{std::string("peer-out"), 247, false}}) {
    SCOPED_TRACE(conn);
    auto lines = radio->lines(conn);
    ASSERT_EQ(lines.size(), 2u);
    auto adv = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(adv["type"], "mtu-adv");
    EXPECT_EQ(adv["rxMtu"], mtu);
    EXPECT_EQ(adv["compat"], 2);
    EXPECT_EQ(adv.contains("linkNonce"), inbound);
    if (inbound) EXPECT_EQ(adv["linkNonce"].get<std::string>().size(), 32u);
    auto salt = nlohmann::json::parse(lines[1]);
    EXPECT_EQ(salt["type"], "seal-salt");
    EXPECT_EQ(salt["salt"], std::string(32, '5'));
  }
  EXPECT_EQ(link->role_state_of("peer-in"), 1);
  EXPECT_TRUE(link->role_holds_live_inbound("peer-in"));
  EXPECT_EQ(link->role_state_of("peer-out"), 1);
  EXPECT_FALSE(link->role_holds_live_inbound("peer-out"));
}

TEST_F(BleLinkTest, FrameBudgetsFromAdmissionAndTheMtuAdvert) {
  start();
  struct Case {
    std::uint16_t att_mtu;
    std::size_t admitted;
    std::optional<std::uint16_t> peer_rx;
    std::size_t after;
  };
  const Case cases[] = {
      {23, 20, std::nullopt, 20}, {185, 182, 247, 182}, {517, 509, 517, 512}, {600, 509, std::nullopt, 509},
      {0, 20, 517, 20},  // a local MTU the radio did not report: the advert changes nothing
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string conn = "conn-" + std::to_string(n++);
    SCOPED_TRACE(conn);
    link->ble_on_connected(conn, conn, true, c.att_mtu);
    EXPECT_EQ(link->conn_budget(conn), c.admitted);
    if (c.peer_rx) {
      ASSERT_TRUE(deliver(conn, R"({"type":"mtu-adv","rxMtu":)" + std::to_string(*c.peer_rx) + "}"));
      EXPECT_EQ(link->conn_budget(conn), c.after);
    }
    link->ble_on_disconnected(conn);
  }
}

TEST_F(BleLinkTest, ConsumedLinesNeverReachTheLinksReader) {
  start();
  link->ble_on_connected("p", "p", true, 185);  // our dial: no handshake reads its lines
  auto raw = link->ble_raw_conn_for("p");
  ASSERT_TRUE(raw);
  radio->clear_frames();
  ASSERT_TRUE(deliver("p", R"({"type":"mtu-adv","rxMtu":185,"compat":2})"));
  ASSERT_TRUE(deliver("p", R"({"type":"link-ping"})"));
  ASSERT_TRUE(deliver("p", R"({"type":"link-pong"})"));
  ASSERT_TRUE(deliver("p", R"({"type":"seal-salt","salt":"00112233445566778899aabbccddeeff"})"));
  ASSERT_TRUE(deliver("p", R"({"type":"session-hello","note":"link-pong"})"));
  // The ping was answered on the link.
  auto sent = radio->lines("p");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], R"({"type":"link-pong"})");
  auto first = runtime->block_on(raw->recv_line());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, R"({"type":"session-hello","note":"link-pong"})");
  ASSERT_TRUE(link->ble_conn_accessor("p"));
  EXPECT_EQ(link->conn_peer_compat("p"), 2u);
}

TEST_F(BleLinkTest, AnInboundLinkNobodyServesIsReleasedAfterItsFirstLine) {
  start();
  link->ble_on_connected("p", "p", false, 185);
  // No pairing service here: the link's pairing receiver is the stand-in.
  ASSERT_TRUE(deliver("p", R"({"type":"nearby-pair-hello","v":1})"));
  ASSERT_TRUE(eventually([&] { return !link->has_live_ble_conn("p"); }));
  EXPECT_EQ(radio->count("disconnect"), 1u);
  EXPECT_EQ(link->role_state_of("p"), 255);
}

TEST_F(BleLinkTest, AWriteOnAReplacedWriteTurnFailsAndSendsNothing) {
  start();
  link->ble_on_connected("p", "p", true, 185);
  auto old = link->ble_raw_conn_for("p");
  ASSERT_TRUE(old);
  const auto first_gen = old->gen();
  link->ble_on_disconnected("p");
  radio->clear_frames();
  auto closed = link->write_line(*old, R"({"type":"link-ping"})");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text, "ble write refused: opened on write turn gen " + std::to_string(first_gen) +
                                     ", this conn is now closed");
  link->ble_on_connected("p", "p", true, 185);
  radio->clear_frames();
  auto moved = link->write_line(*old, R"({"type":"link-ping"})");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, ErrorKind::Transport);
  EXPECT_EQ(moved.error().text, "ble write refused: opened on write turn gen " + std::to_string(first_gen) +
                                    ", this conn is now gen " + std::to_string(first_gen + 1));
  EXPECT_TRUE(radio->frames("p").empty());
  EXPECT_TRUE(link->write_line(*link->ble_raw_conn_for("p"), R"({"type":"link-ping"})"));
}

TEST_F(BleLinkTest, LinesCrossAsFramesThroughTheLinkTransport) {
  start();
  link->ble_on_connected("p", "p", true, 23);
  auto raw = link->ble_raw_conn_for("p");
  auto wire = std::make_shared<BleLinkTransport>(raw, std::weak_ptr<std::atomic<int>>{}, nullptr);
  radio->clear_frames();
  wires::Cancel cancel{std::string(32, 'c'), std::string(5000, 'r')};
  auto sent = runtime->block_on(wire->send(cancel));
  ASSERT_TRUE(sent) << sent.error().text;
  auto line = wires::encode_control_line(cancel);
  ASSERT_TRUE(line);
  EXPECT_EQ(radio->frames("p").size(), wires::ble_frame_count(line->size(), 20));
  EXPECT_EQ(radio->lines("p"), std::vector<std::string>{*line});
  // And back in: an unknown kind and an enroll line are skipped by the pump.
  ASSERT_TRUE(deliver("p", R"({"type":"from-a-newer-peer"})"));
  ASSERT_TRUE(deliver("p", R"({"type":"enroll-hello","x":1})"));
  ASSERT_TRUE(deliver("p", *line));
  auto got = runtime->block_on(wire->recv());
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, wires::ControlMessage(cancel));
}

TEST_F(BleLinkTest, ConnIdsPastTheCapsAreNotRegistered) {
  radio->caps.flags[3] = true;
  start();
  // A conn id of 128 bytes is registered, one of 129 is not.
  const std::string at_cap(kMaxConnIdBytes, 'c'), over(kMaxConnIdBytes + 1, 'c');
  link->ble_on_connected(at_cap, at_cap, true, 185);
  link->ble_on_connected(over, over, true, 185);
  EXPECT_TRUE(link->ble_raw_conn_for(at_cap));
  EXPECT_FALSE(link->ble_raw_conn_for(over));
  EXPECT_TRUE(radio->lines(over).empty()) << "an unregistered conn gets no opening lines";
  link->ble_on_disconnected(at_cap);
  link->ble_on_disconnected(over);
  // Eight conns are held; a ninth is not registered, one already held is again.
  for (int i = 0; i < 9; ++i) link->ble_on_connected("conn-" + std::to_string(i), "peer", true, 185);
  EXPECT_EQ(link->conn_count(), kMaxConns);
  EXPECT_FALSE(link->ble_raw_conn_for("conn-8"));
  auto held = link->ble_raw_conn_for("conn-3");
  link->ble_on_connected("conn-3", "peer", true, 185);
  EXPECT_EQ(link->ble_raw_conn_for("conn-3")->gen(), held->gen()) << "a held conn keeps its write turn";
}

// The wire a post-pairing session serves is waited for on the clock: the
// waiting task parks, and the runtime's workers stay free meanwhile.
TEST_F(BleLinkTest, TheWireOfAPostPairingSessionIsAwaitedWithoutHoldingAThread) {
  start();
  link->note_ble_handle("dev", "c1");
  link->run_reconnect_burst("c1", "dev");  // a session for the conn, its wire not made yet
  auto wire = std::make_shared<std::shared_ptr<ports::ControlTransport>>();
  auto done = std::make_shared<std::atomic<bool>>(false);
  runtime->spawn([](std::shared_ptr<BleLink> l, std::shared_ptr<std::shared_ptr<ports::ControlTransport>> out,
                    std::shared_ptr<std::atomic<bool>> d) -> boost::asio::awaitable<void> {
    *out = co_await l->ble_wire_for_conn("dev", nullptr);
    d->store(true);
  }(link, wire, done));
  ASSERT_TRUE(clock.wait_for_sleeper(clock.mono_ms() + 100));
  // Both workers still run other tasks while it waits.
  for (int i = 0; i < 4; ++i) {
    auto other = runtime->block_on([]() -> boost::asio::awaitable<int> { co_return 7; }());
    ASSERT_TRUE(other);
  }
  EXPECT_FALSE(done->load());
  link->ble_on_connected("c1", "c1", true, 185);
  auto served = std::make_shared<BleLinkTransport>(link->ble_raw_conn_for("c1"), std::weak_ptr<std::atomic<int>>{}, nullptr);
  link->set_post_pairing_wire("c1", served);
  clock.advance(100);
  ASSERT_TRUE(eventually([&] { return done->load(); }));
  EXPECT_EQ(*wire, served);
}

TEST_F(BleLinkTest, ABareCandidateMustCarryTheTokenItWasDialedFor) {
  start();
  // Tokens with a non-zero first byte (a leading zero marks a non-connectable advert).
  const std::uint8_t carried[][8] = {{1, 0, 0, 0, 0, 0, 0, 0xBB}, {1, 0, 0, 0, 0, 0, 0, 0xAA}};
  const std::uint64_t dialed_for = 0x01000000000000AAull;
  for (int i = 0; i < 2; ++i) {
    const bool same = i == 1;
    SCOPED_TRACE(same);
    const std::string cand = "cand-" + std::to_string(i);
    link->ble_sighting(cand, {}, -50);  // an unnamed dialable advert
    ASSERT_EQ(link->bare_dial_on_sighting(dialed_for, -52), cand);
    link->ble_sighting(cand, crypto::ByteView(carried[i], 8), -50);  // the token its own advert carries
    ASSERT_TRUE(link->ble_dial_peer(cand, false));
    radio->clear_frames();
    qv::testing::LogCapture logs;
    link->ble_on_connected(cand, cand, true, 185);
    for (const auto& e : logs.events()) EXPECT_EQ(e.fields.find("01000000000000aa"), std::string::npos) << e.message;
    EXPECT_EQ(link->has_live_ble_conn(cand), same);
    EXPECT_EQ(radio->lines(cand).size(), same ? 2u : 0u) << "a wrong candidate gets no line";
    EXPECT_EQ(link->role_state_of(cand), same ? 1 : 255);
  }
}

// Every beacon that names a token reaches the discovery listener, under the
// device id the link knows for its sender; an unnamed advert does not.
TEST_F(BleLinkTest, SightingsReachTheDiscoveryListener) {
  struct Heard final : BleDiscoveryListener {
    std::mutex mu;
    std::vector<std::string> found;
    void on_device_found(std::string_view id, crypto::ByteView token, std::int32_t rssi) override {
      std::lock_guard l(mu);
      found.push_back(std::string(id) + " " + crypto::hex_lower(token) + " " + std::to_string(rssi));
    }
  };
  start();
  auto heard = std::make_shared<Heard>();
  link->set_ble_discovery_listener(heard);
  link->note_ble_conn_peer("known-radio", "known-device");
  const auto identity = wires::encode_advert_beacon(wires::BeaconForm::Identity, false, wires::BleToken{0, 1, 2, 3, 4, 5, 6, 7});
  const std::uint8_t rendezvous[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  link->ble_sighting("known-radio", crypto::ByteView(identity), -40);
  link->ble_sighting("other-radio", crypto::ByteView(rendezvous, 8), -70);
  link->ble_sighting("bare-radio", {}, -50);
  link->set_ble_discovery_listener(nullptr);
  link->ble_sighting("other-radio", crypto::ByteView(rendezvous, 8), -70);
  std::lock_guard l(heard->mu);
  EXPECT_EQ(heard->found, (std::vector<std::string>{"known-device 0001020304050607 -40", "other-radio 0102030405060708 -70"}));
}

// A push may block on its write: it runs on the runtime's blocking pool,
// never on a thread started for it nor on a worker.
TEST_F(BleLinkTest, LinkStatePushesRunOnTheBlockingPool) {
  auto where = std::make_shared<std::vector<std::string>>();
  auto where_mu = std::make_shared<std::mutex>();
  push_link_state = [where, where_mu](std::string_view) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard l(*where_mu);
    where->push_back(name);
  };
  make();
  start();
  for (int i = 0; i < 3; ++i) {
    const std::string conn = "c" + std::to_string(i);
    link->ble_on_connected(conn, conn, true, 185);
    link->run_reconnect_burst(conn, conn);
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(*where_mu);
    return where->size() == 3;
  }));
  for (const auto& name : *where) EXPECT_EQ(name, "qv-rt-blocking");
}

TEST_F(BleLinkTest, StartingControlReadsTheRadiosLimitsAndTheMode) {
  struct Case {
    std::optional<std::size_t> ceiling;
    std::optional<std::uint32_t> read;
    const char* mode;
    bool advertises;
  };
  const Case cases[] = {{10, 6, "everyone", true}, {std::nullopt, std::nullopt, "contacts-only", true},
                        {2, 2, "off", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    radio = std::make_shared<RecordingRadio>();
    radio->ceiling = c.ceiling;
    make();
    ASSERT_TRUE(link->start_ble_control(c.mode));
    EXPECT_EQ(link->with_role([](const RoleState* rs) { return rs->served_ceiling; }), c.read);
    EXPECT_EQ(radio->count("start_scan"), 1u);
    EXPECT_EQ(radio->count("start_advertising"), c.advertises ? 1u : 0u);
    EXPECT_TRUE(link->ble_can_advertise());
    link->stop_ble_control();
  }
  auto bad = link->start_ble_control("friends");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "unknown ble visibility mode: friends");
  link->set_ble_radio(nullptr);
  auto none = link->start_ble_control("everyone");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, "ble radio not registered (set_ble_radio first)");
}

TEST_F(BleLinkTest, RefusedAdvertisingIsRestartedThreeTimesThenGivenUp) {
  constexpr std::string_view kRestart =
      "the platform refused to advertise — restarting our own advertiser and waiting for its next answer";
  constexpr std::string_view kGaveUp = "the platform GAVE UP advertising: nothing this device shows can be seen";
  struct Case {
    const char* name;
    std::vector<bool> answers;  // what the platform says after each start, in order
    std::size_t restarts;
    std::size_t gave_up;
  };
  const std::vector<Case> cases{
      {"four refusals", {false, false, false, false}, 3, 1},
      {"a success between resets the budget", {false, false, true, false, false, false, false}, 5, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    radio = std::make_shared<RecordingRadio>();
    make();
    ASSERT_TRUE(link->start_ble_control("everyone"));
    qv::testing::LogCapture logs;
    for (bool up : c.answers) link->ble_advertising(up);
    EXPECT_EQ(logs.count(kRestart), c.restarts);
    EXPECT_EQ(logs.count(kGaveUp), c.gave_up);
    EXPECT_EQ(radio->count("start_advertising"), 1 + c.restarts);
    EXPECT_EQ(link->is_ble_advertising_up(), 0);
    link->stop_ble_control();
  }
  // With visibility off a refusal gives up at once.
  radio = std::make_shared<RecordingRadio>();
  make();
  ASSERT_TRUE(link->start_ble_control("off"));
  qv::testing::LogCapture logs;
  link->ble_advertising(false);
  EXPECT_EQ(logs.count(kRestart), 0u);
  EXPECT_EQ(logs.count(kGaveUp), 1u);
}

TEST_F(BleLinkTest, FrameDropsByKind) {
  start();
  link->ble_on_connected("p", "p", true, 185);
  qv::testing::LogCapture logs;
  link->ble_frame_dropped("p", ports::FrameDropKind::QueueFull);
  EXPECT_EQ(link->conn_budget("p"), 182u);
  link->ble_frame_dropped("p", ports::FrameDropKind::TooLarge);
  EXPECT_EQ(link->conn_budget("p"), 20u);
  EXPECT_EQ(logs.count("the radio DISCARDED a control frame this device believed it had sent"), 2u);
  link->ble_frame_dropped("p", ports::FrameDropKind::NoLink);
  EXPECT_FALSE(link->has_live_ble_conn("p"));
  EXPECT_EQ(link->role_state_of("p"), 255);
}

TEST_F(BleLinkTest, SilentLinksArePingedThenEnded) {
  start();
  link->ble_on_connected("p", "p", true, 185);
  ASSERT_TRUE(deliver("p", R"({"type":"mtu-adv","rxMtu":185})"));  // the last inbound frame
  radio->clear_frames();
  qv::testing::LogCapture logs;
  const std::uint64_t t0 = clock.mono_ms();
  // Passes at 5 s steps; the first two quiet seconds after the sweep started
  // count as a thaw's quiet time, which ends at 10 s.
  for (int pass = 1; pass <= 4; ++pass) {
    ASSERT_TRUE(clock.wait_for_sleeper(t0 + 5000ull * pass));
    clock.advance(5000);
  }
  ASSERT_TRUE(clock.wait_for_sleeper(t0 + 25000));
  ASSERT_TRUE(eventually([&] { return radio->lines("p").size() == 1; }));
  EXPECT_EQ(radio->lines("p")[0], R"({"type":"link-ping"})");
  clock.advance(5000);
  ASSERT_TRUE(clock.wait_for_sleeper(t0 + 30000));
  ASSERT_TRUE(eventually([&] { return radio->lines("p").size() == 2; }));
  EXPECT_EQ(link->role_state_of("p"), 1);
  clock.advance(5000);
  ASSERT_TRUE(eventually([&] { return link->role_state_of("p") == 255; }));
  EXPECT_EQ(logs.count("the peer answered no link-ping — ending a link the OS still reports"), 1u);
  EXPECT_FALSE(link->has_live_ble_conn("p"));
  EXPECT_GE(radio->count("disconnect"), 1u);
}

TEST_F(BleLinkTest, AClockJumpMarksProvenLinksThawedAndEndsNoLinkInThatPass) {
  start();
  link->ble_on_connected("p", "p", true, 185);
  ASSERT_TRUE(deliver("p", R"({"type":"mtu-adv","rxMtu":185})"));
  // A proof made the link authenticated.
  sm::TableOutput out;
  const std::uint64_t t0 = clock.mono_ms();
  ASSERT_TRUE(clock.wait_for_sleeper(t0 + 5000));
  link->with_role([](const RoleState*) { return 0; });
  // Authenticate the row through the same path a proof takes.
  link->mark_conn_authenticated("p", "p");
  {
    // The row moves to UpAuth the way reconnect authentication leaves it.
    auto set = [&](RoleState* rs) {
      auto p = rs->row("p")->payload;
      rs->set_row("p", BleLinkState::UpAuth, p, static_cast<std::int64_t>(clock.mono_ms()), "authenticated", out);
    };
    link->with_role([&](const RoleState* rs) {
      set(const_cast<RoleState*>(rs));
      return 0;
    });
  }
  out.flush();
  qv::testing::LogCapture logs;
  clock.advance(60000);  // the machine slept a minute
  ASSERT_TRUE(eventually([&] { return link->role_state_of("p") == 3; }));
  EXPECT_TRUE(eventually([&] {
    return logs.count("this process was frozen — every proven BLE link needs a fresh dial before a send rides it") == 1;
  }));
  // Silent 60 s, but just thawed: pinged, not ended.
  EXPECT_TRUE(eventually([&] { return radio->lines("p").size() >= 3; }));
  EXPECT_EQ(link->role_state_of("p"), 3);
}

TEST_F(BleLinkTest, AnUnauthenticatedZombieGoesAtItsTimeToLive) {
  BleTimings t;
  t.end_after_ms = 1'000'000;  // silence alone never ends it here
  t.ping_after_ms = 900'000;
  make(t);
  start();
  link->ble_on_connected("z", "z", false, 185);
  link->ble_on_connected("paired", "paired", false, 185);
  link->note_ble_conn_peer("paired", "paired-device");
  const std::uint64_t t0 = clock.mono_ms();
  for (int pass = 1; pass <= 23; ++pass) {
    ASSERT_TRUE(clock.wait_for_sleeper(t0 + 5000ull * pass));
    clock.advance(5000);
  }
  ASSERT_TRUE(clock.wait_for_sleeper(t0 + 5000ull * 24));
  EXPECT_EQ(link->role_state_of("z"), 1) << "115 s: still inside its time to live";
  clock.advance(5000);
  ASSERT_TRUE(eventually([&] { return link->role_state_of("z") == 255; }));
  EXPECT_EQ(link->role_state_of("paired"), 1) << "a paired peer's link is no zombie";
}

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
