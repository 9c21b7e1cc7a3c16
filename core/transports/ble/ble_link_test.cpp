#include "core/transports/ble/ble_link.h"
#include "core/transports/ble/ble_post_pairing_claim.h"

#include <nlohmann/json.hpp>

#include "core/domain/crypto/hex.h"
#include "core/transports/ble/ble_link_test_support_internal.h"
#include "core/transports/ble/ble_link_transport.h"
#include "core/wires/ble/advert_beacon.h"
#include "testing/log_capture.h"

namespace qv::ble::link_test {
namespace {

using qv::testing::eventually;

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
  link->set_post_pairing_wire("c1", nullptr);  // a session for the conn, its wire not made yet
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
  // The send reads through the session's listener: a claim on its lines.
  EXPECT_NE(std::dynamic_pointer_cast<ClaimedPostPairingWire>(*wire), nullptr);
  EXPECT_NE(link->post_pairing_claim("c1"), nullptr);
  wire->reset();
  EXPECT_EQ(link->post_pairing_claim("c1"), nullptr);
}

// A send that claims a conn the post-pairing listener serves reads the
// conn's lines itself, and its reads end when the listener stops.
TEST_F(BleLinkTest, AClaimReadsTheListenersLinesUntilTheListenerStops) {
  start();
  trust->set_tier("dev", wires::PeerTier::Paired);
  link->ble_on_connected("c1", "c1", true, 185);
  link->note_ble_handle("dev", "c1");
  link->run_reconnect_burst("c1", "dev");
  auto claim = *runtime->block_on(link->ble_wire_for_conn("dev", link->ble_raw_conn_for("c1")));
  ASSERT_NE(std::dynamic_pointer_cast<ClaimedPostPairingWire>(claim), nullptr);
  ASSERT_TRUE(deliver("c1", R"({"type":"pause","sessionId":"00112233445566778899aabbccddeeff"})"));
  auto got = runtime->block_on(claim->recv());
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_TRUE(std::holds_alternative<wires::Pause>(*got));
  // The peer is no longer served: the line the listener was waiting for
  // still reaches the claim, then the listener stops and the claim reads
  // nothing more.
  trust->clear_tier("dev");
  ASSERT_TRUE(deliver("c1", R"({"type":"pause","sessionId":"00112233445566778899aabbccddeeff"})"));
  ASSERT_TRUE(runtime->block_on(claim->recv()));
  auto ended = runtime->block_on(claim->recv());
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text, "ble raw closed");
}

// The token a dialable advert carried stays a sighting of it for two
// seconds: the advert heard latest wins, an older one is forgotten.
TEST_F(BleLinkTest, ATokenHeardOnAnAdvertStaysASightingForTwoSeconds) {
  start();
  const std::array<std::uint8_t, 8> token{0x51, 2, 3, 4, 5, 6, 7, 8};
  const std::array<std::uint8_t, 8> other{0x51, 2, 3, 4, 5, 6, 7, 9};
  EXPECT_FALSE(link->recent_rendezvous_sighting(token));
  link->ble_sighting("far", crypto::ByteView(token.data(), token.size()), -80);
  clock.advance(500);
  link->ble_sighting("near", crypto::ByteView(token.data(), token.size()), -40);
  link->ble_sighting("else", crypto::ByteView(other.data(), other.size()), -30);
  auto heard = link->recent_rendezvous_sighting(token);
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->peer_key, "near");
  EXPECT_EQ(heard->rssi, -40);
  clock.advance(2'000);
  EXPECT_TRUE(link->recent_rendezvous_sighting(token));
  clock.advance(1);
  EXPECT_FALSE(link->recent_rendezvous_sighting(token));
  // An advert that no longer carries the token is no sighting of it.
  link->ble_sighting("near", crypto::ByteView(token.data(), token.size()), -40);
  link->ble_sighting("near", crypto::ByteView(other.data(), other.size()), -40);
  EXPECT_FALSE(link->recent_rendezvous_sighting(token));
}

// A leading zero byte says "heard on an advert nobody can dial" only in
// front of a whole beacon: a bare token of eight bytes may begin with zero
// itself and is still a sighting a typed code can dial.
TEST_F(BleLinkTest, OnlyAZeroBeforeAWholeBeaconMarksAnAdvertNotDialable) {
  using Token = std::array<std::uint8_t, 8>;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> beacon;
    std::optional<Token> sighting;  // of the token the advert carried
  };
  const Case cases[] = {
      {"a bare token beginning with zero", {0, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18},
       Token{0, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18}},
      {"a bare token beginning with anything else", {0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28},
       Token{0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28}},
      {"a zero before a whole bare token", {0, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38}, std::nullopt},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("radio-") + c.name;
    link->ble_sighting(key, crypto::ByteView(c.beacon), -45);
    if (c.sighting) {
      auto heard = link->recent_rendezvous_sighting(*c.sighting);
      ASSERT_TRUE(heard);
      EXPECT_EQ(heard->peer_key, key);
      continue;
    }
    // Neither reading of the bytes is a token this device could dial.
    Token first{}, last{};
    std::copy_n(c.beacon.begin(), 8, first.begin());
    std::copy_n(c.beacon.end() - 8, 8, last.begin());
    EXPECT_FALSE(link->recent_rendezvous_sighting(first));
    EXPECT_FALSE(link->recent_rendezvous_sighting(last));
  }
}

TEST_F(BleLinkTest, ABareCandidateMustCarryTheTokenItWasDialedFor) {
  start();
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

// A token heard only on an advert nobody can dial goes to the rendezvous as
// if the unnamed dialable advert nearest its signal had carried it; with no
// such advert nearby it goes nowhere.
TEST_F(BleLinkTest, ATokenOnlyOnANonConnectableAdvertIsOfferedAtTheLikeliestBareCandidate) {
  struct Rendezvous final : QuickCodeLinkReceiver {
    std::mutex mu;
    std::vector<std::string> asked;
    void take_quick_code_link(LinkHandoff) override {}
    bool on_rendezvous_sighting(std::string_view key, const std::array<std::uint8_t, 8>& token,
                                std::int32_t rssi) override {
      std::lock_guard l(mu);
      asked.push_back(std::string(key) + " " + crypto::hex_lower(crypto::ByteView(token.data(), 8)) + " " +
                      std::to_string(rssi));
      return true;
    }
  };
  auto rendezvous = std::make_shared<Rendezvous>();
  receivers.quick_code = rendezvous;
  make();
  start();
  const std::uint8_t not_dialable[9] = {0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  link->ble_sighting("token-radio", crypto::ByteView(not_dialable, 9), -60);
  link->ble_sighting("bare-near", {}, -57);
  link->ble_sighting("bare-far", {}, -75);
  link->ble_sighting("token-radio", crypto::ByteView(not_dialable, 9), -60);
  std::lock_guard l(rendezvous->mu);
  EXPECT_EQ(rendezvous->asked, (std::vector<std::string>{"bare-near 1122334455667788 -60"}));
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
  const std::uint8_t rendezvous[8] = {2, 3, 4, 5, 6, 7, 8, 9};
  // This device's own identity token (the fixture's), heard back in either
  // form, and its own shown code are no device nearby.
  const std::uint8_t own[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const auto own_identity = wires::encode_advert_beacon(wires::BeaconForm::Identity, false, wires::BleToken{1, 2, 3, 4, 5, 6, 7, 8});
  const std::array<std::uint8_t, 8> shown{9, 9, 9, 9, 9, 9, 9, 9};
  ASSERT_TRUE(link->advertise_rendezvous_token(shown));
  link->ble_sighting("known-radio", crypto::ByteView(identity), -40);
  link->ble_sighting("other-radio", crypto::ByteView(rendezvous, 8), -70);
  link->ble_sighting("bare-radio", {}, -50);
  link->ble_sighting("echo-radio", crypto::ByteView(own, 8), -30);
  link->ble_sighting("echo-radio", crypto::ByteView(own_identity), -30);
  link->ble_sighting("echo-radio", crypto::ByteView(shown.data(), shown.size()), -30);
  link->set_ble_discovery_listener(nullptr);
  link->ble_sighting("other-radio", crypto::ByteView(rendezvous, 8), -70);
  std::lock_guard l(heard->mu);
  EXPECT_EQ(heard->found, (std::vector<std::string>{"known-device 0001020304050607 -40", "other-radio 0203040506070809 -70"}));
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

}  // namespace
}  // namespace qv::ble::link_test
