/*
 * Plays the sender's side of a receive lane by hand: messages are pushed into a fake transport,
 * time moves only when a stepped clock is advanced, and results are read once the coroutine has
 * stopped. DriverRig carries the state of one driver run, and its tests call start first, then
 * alternate messages, clock steps and checks. The remaining tests take the pieces around the
 * driver on their own: the consent decision, the file description parser, the rung peek, the
 * rotation heal lane and the candidate idle warning. Most are tables whose rows get fresh objects,
 * so one row's outcome cannot leak into the next.
 */
#include "core/services/nearby/receive/same_account_recv_driver.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/identity/key_id.h"
#include "core/services/nearby/receive/receive_watch.h"
#include "core/services/nearby/receive/rotation_heal_lane.h"
#include "testing/log_capture.h"
#include "core/services/nearby/receive/rung_peek.h"
#include "core/services/nearby/kex/kex_rung.h"
#include "core/services/nearby/scripted_nearby_host_internal.h"
#include "core/services/nearby/webrtc/scripted_webrtc_answers_internal.h"
#include "core/services/sessions/consent/nearby_consent.h"
#include "testing/fake_control_transport.h"
#include "testing/run_awaitable.h"

namespace qv::nearby {
namespace {

using qv::testing::FakeControlTransport;
using testing_support::NoDataPlane;
using testing_support::ScriptedHost;

// A description that parses, so a test can spoil one field and know what caused the refusal. The
// id is 32 hex digits (16 bytes) and each hash 64 digits (32 bytes). The upper-case 'E' hash is
// deliberate: it shows that both letter cases are read.
wires::NearbyFileDesc good_desc() {
  wires::NearbyFileDesc d;
  d.file_id = std::string(32, 'a');
  d.file_name = "a.bin";
  d.size = 3;
  d.sha256 = std::string(64, 'b');
  d.merkle_root = std::string(64, 'c');
  d.block_hashes = {std::string(64, 'd'), std::string(64, 'E')};
  d.block_size = 4;
  return d;
}

// Member order matters here. The receiver borrows the host's clock, so the host is declared first
// and destroyed later; io comes after the transports and registries, so a coroutine still
// suspended at the end is destroyed while they exist.
struct DriverRig {
  std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>();
  // The local address is what the driver offers back as its LAN candidate. As a LAN lane it also
  // falls under the 20 s rung budget, not the BLE one.
  std::shared_ptr<FakeControlTransport> lane = std::make_shared<FakeControlTransport>(
      qv::testing::FakeTransportFlags{.lan = true, .local = ports::SocketAddr{"10.0.0.2", 53318}});
  std::shared_ptr<NoDataPlane> data = std::make_shared<NoDataPlane>();
  std::shared_ptr<sessions::AdmissionContext> receiver = std::make_shared<sessions::AdmissionContext>();
  sessions::SessionId sid = crypto::random_array<16>();
  // Derived from sid, so it must stay declared after it. The binary form goes to the registries,
  // the text form into the messages.
  std::string sid_text = crypto::hex_lower(sid);
  boost::asio::io_context io;
  // Two levels of answer: empty means the driver is still running, a value means it has ended, and
  // the Status inside says whether it ended well.
  std::optional<Status> got;
  std::optional<std::string> friend_account;  // set: a friend's session

  // The driver window's timestamps and the waits are measured on the same stepped clock, so a test
  // controls both with one advance. The receiver keeps a plain pointer to it.
  DriverRig() {
    receiver->registries = std::make_shared<sessions::ReceiverRegistries>(host->steps);
    receiver->data = data;
    receiver->clock = &host->steps;
  }
  // Call once, after the case has set friend_account and anything on the host that must be there
  // from the beginning. No session_control is given, so an admitted session would talk on the lane
  // itself.
  void start() {
    SameAccountRecvInputs in;
    in.lane = lane;
    in.host = host;
    in.receiver = receiver;
    in.session_id = sid;
    in.session_id_text = sid_text;
    in.session_key = crypto::random_secret(32);
    in.friend_account = friend_account;
    // Taken from the account so that the flag and the account can never disagree in a test.
    in.is_friend = friend_account.has_value();
    qv::testing::spawn_awaitable(io, run_same_account_recv_driver(std::move(in)), got);
    // Runs the driver up to its first read, so it is already waiting when the first message is
    // pushed.
    drive();
  }
  // Runs whatever is ready and returns without blocking, leaving a waiting driver suspended. The
  // restart is needed because an io_context that has run out of work stays stopped, and a later
  // poll would then run nothing.
  void drive() {
    io.restart();
    io.poll();
  }
  // Each message is handled up to the driver's next wait before the caller goes on, so checks
  // placed between two calls see the state after the first.
  void say(wires::ControlMessage m) {
    lane->push(std::move(m));
    drive();
  }
  // Carries the kex flag and no file list. It shares the session-hello type with the hello that
  // lists files, which is why the refusal of a surplus one names that type.
  wires::ControlMessage kex_hello() const {
    wires::SessionHello h;
    h.session_id = sid_text;
    h.device_cert = "cert";
    h.kex = true;
    return h;
  }
  // The list is empty on purpose: the driver's reply is built from its own addresses and does not
  // need any from the sender.
  wires::ControlMessage candidates() const { return wires::Candidates{sid_text, {}, std::nullopt}; }
  // Covers everything sent since the rig was built, in order, so an expected list must include
  // earlier replies, not just the latest.
  std::vector<std::string> sent_types() const {
    std::vector<std::string> out;
    for (const auto& m : lane->sent()) out.emplace_back(wires::control_kind_tag(wires::control_message_kind(m)));
    return out;
  }
};

// Every script must bring the driver to its end, because the loop requires a result afterwards.
// Expected errors are matched as prefixes, and the sent types show how far the exchange got before
// it ended.
TEST(SameAccountRecvDriver, HowTheLaneEnds) {
  struct Case {
    const char* name;
    std::function<void(DriverRig&)> script;
    std::string error;  // empty: ends well
    std::vector<std::string> sent;
  };
  const auto files = [](std::size_t n, wires::NearbyFileDesc d) {
    return std::optional<std::vector<wires::NearbyFileDesc>>(std::vector<wires::NearbyFileDesc>(n, d));
  };
  const std::vector<Case> cases = {
      {"eight raced KEX hellos are skipped, a ninth is not",
       [](DriverRig& r) {
         // With kex_hello_skips at 8, the hellos for i = 0 to 7 are passed over and the one for i
         // = 8 is taken as the first real message and refused.
         for (int i = 0; i < 9; ++i) r.say(r.kex_hello());
       },
       "unexpected first post-KEX control message: session-hello", {}},
      {"candidates of a session completed moments ago",
       [](DriverRig& r) {
         // Records the session as finished at the current time. Candidates that arrive late for it
         // then end the lane quietly, without a reply, instead of opening a second transfer.
         r.receiver->registries->driver_window.insert(r.sid, r.host->steps.mono_ms());
         r.say(r.candidates());
       },
       "", {}},
      {"fresh candidates again while waiting for the rung",
       [](DriverRig& r) {
         r.say(r.candidates());
         // The first candidates were answered and the driver now waits for a rung. The peek
         // reports the second set as a new exchange, which this kind of session does not accept,
         // so only one reply is sent.
         r.say(r.candidates());
       },
       "out-of-protocol rung peek on a same-account/friend session", {"candidates"}},
      {"a WebRTC offer", [](DriverRig& r) {
         r.say(r.candidates());
         // No transports are installed on the host in this case, so choosing WebRTC fails at once
         // rather than waiting out the rung budget.
         r.say(wires::WebrtcOffer{});
       },
       "webrtc transport is not installed", {"candidates"}},
      {"a WebRTC offer the transport cannot answer", [](DriverRig& r) {
         auto answers = std::make_shared<testing_support::ScriptedWebrtcAnswers>();
         // The transport's own error text must come through the driver unchanged.
         answers->refuse = QvError(ErrorKind::Transport, "no data path (webrtc): transport error: webrtc: negotiation did not complete before timeout");
         r.host->transports = answers;
         r.say(r.candidates());
         r.say(wires::WebrtcOffer{r.sid_text, "v=0"});
       },
       "no data path (webrtc): transport error: webrtc: negotiation did not complete before timeout", {"candidates"}},
      {"an answered WebRTC offer whose sender then cancels", [](DriverRig& r) {
         auto answers = std::make_shared<testing_support::ScriptedWebrtcAnswers>();
         r.host->transports = answers;
         r.say(r.candidates());
         r.say(wires::WebrtcOffer{r.sid_text, "v=0"});
         // A failed ASSERT leaves only this lambda, not the test; the loop's checks still run
         // after it.
         ASSERT_FALSE(r.got);
         ASSERT_EQ(answers->answers, 1);
         EXPECT_TRUE(answers->handler);
         r.say(wires::Cancel{r.sid_text, std::nullopt});
         // A cancel after the answer is an ordinary end, so the driver reports success, but the
         // answered connection still has to be closed, exactly once.
         EXPECT_EQ(answers->closes, 1);
       },
       "", {"candidates"}},
      {"no rung within 20 s",
       [](DriverRig& r) {
         r.say(r.candidates());
         // Checks both sides of the limit: at 19,999 ms the driver still waits, and one more
         // millisecond makes 20,000 and ends it.
         r.host->steps.advance(19'999);
         r.drive();
         ASSERT_FALSE(r.got);
         r.host->steps.advance(1);
         r.drive();
       },
       "rung-peek: no rung selected within 20s", {"candidates"}},
      {"a path ask holds the clock for 120 s",
       [](DriverRig& r) {
         r.say(r.candidates());
         wires::PathSwitch ask;
         ask.session_id = r.sid_text;
         ask.path = "lan-direct";
         ask.reason = "user-choice";
         // The ask is answered with a path-switch and widens the wait to path_hold. At 119,999 ms,
         // far past the usual 20 s, the driver is still waiting; at 120,000 ms it gives up, and
         // the error names the longer limit.
         r.say(ask);
         r.host->steps.advance(119'999);
         r.drive();
         ASSERT_FALSE(r.got);
         r.host->steps.advance(1);
         r.drive();
       },
       "rung-peek: no rung selected within 120s", {"candidates", "path-switch"}},
      {"a file list over the prepare limits",
       [&](DriverRig& r) {
         r.say(r.candidates());
         wires::SessionHello h;
         h.session_id = r.sid_text;
         // The sender is told of this refusal: a session-ack goes out before the driver ends with
         // the error.
         h.files = files(4097, good_desc());
         r.say(h);
       },
       "prepare: too many offered files", {"candidates", "session-ack"}},
      {"a file description with a short hash",
       [&](DriverRig& r) {
         r.say(r.candidates());
         auto d = good_desc();
         // Leaves 63 digits in the last hash. Unlike the limit refusal above, a malformed
         // description ends the lane with no session-ack.
         d.block_hashes.back().pop_back();
         wires::SessionHello h;
         h.session_id = r.sid_text;
         h.files = files(1, d);
         r.say(h);
       },
       "nearby file desc: bad 32-byte hex", {"candidates"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DriverRig rig;
    rig.start();
    c.script(rig);
    ASSERT_TRUE(rig.got);
    if (c.error.empty()) {
      EXPECT_TRUE(*rig.got) << rig.got->error().text;
    } else {
      ASSERT_FALSE(*rig.got);
      // Searching backwards from position 0 can only match at the start, so this is a prefix test:
      // 0 on a match, npos otherwise.
      EXPECT_EQ(rig.got->error().text.rfind(c.error, 0), 0u) << rig.got->error().text;
    }
    EXPECT_EQ(rig.sent_types(), c.sent);
    // Nothing reached the data plane before an admission.
    EXPECT_EQ(rig.data->registered, 0);
  }
}

// What each first line of a lane leads to: a one-shot request handed to the
// host (and its answer the driver's result), the account's own gossip only
// between its own devices, anything else refused.
TEST(SameAccountRecvDriver, FirstLinesOtherThanCandidates) {
  struct Case {
    const char* name;
    bool from_friend;
    wires::ControlMessage first;
    std::string handed;  // what the host was handed; empty: nothing
    std::string error;   // empty: ends well
  };
  const wires::ControlMessage offer = wires::TransferOffer{"o1", "them", 5, "sealed", false};
  const wires::ControlMessage answer = wires::TransferOfferRespond{"o1", "accepted", std::nullopt, std::nullopt};
  const wires::ControlMessage seen = wires::TransferSeen{"t1"};
  const wires::ControlMessage seed = wires::SeedEpoch{{1, 1, 1, std::string(64, 'a')}};
  const wires::ControlMessage gossip = wires::ProfileSync{};
  // For an offer, the handed text also shows the account it is filed under: the receiver's own for
  // a sibling, the friend's for a friend. The same seed epoch is healed for a sibling and refused
  // for a friend, so the session kind decides as well as the message type.
  const std::vector<Case> cases = {
      {"a sibling's transfer offer, under this account", false, offer, "transfer-offer acct", ""},
      {"a friend's transfer offer, under the friend's account", true, offer, "transfer-offer friend-acct", ""},
      {"an offer's answer", true, answer, "transfer-offer-respond", ""},
      {"a read receipt", false, seen, "transfer-seen", ""},
      {"a sibling's seed epoch is healed", false, seed, "seed-epoch", ""},
      {"a friend's seed epoch", true, seed, "", "unexpected first post-KEX control message: seed-epoch"},
      {"a friend's profile gossip", true, gossip, "", "unexpected first post-KEX control message: profile-sync"},
      {"a sibling's profile gossip the host refuses", false, gossip, "",
       "profile-sync refused: not a device of this account"},
      {"a cancel", false, wires::Cancel{"x", std::nullopt}, "", "unexpected first post-KEX control message: cancel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DriverRig rig;
    // Must come before start, which copies the account into the driver's inputs.
    if (c.from_friend) rig.friend_account = "friend-acct";
    rig.start();
    rig.say(c.first);
    ASSERT_TRUE(rig.got);
    if (c.error.empty()) {
      EXPECT_TRUE(*rig.got) << rig.got->error().text;
    } else {
      ASSERT_FALSE(*rig.got);
      EXPECT_EQ(rig.got->error().text, c.error);
    }
    if (c.handed.empty()) {
      EXPECT_TRUE(rig.host->one_shots.empty());
    } else {
      ASSERT_EQ(rig.host->one_shots.size(), 1u);
      EXPECT_EQ(rig.host->one_shots[0].first, c.handed);
      // The host is also told which device asked, as the key id of the session's peer key; the rig
      // leaves that key at its default.
      EXPECT_EQ(rig.host->one_shots[0].second, identity::key_id_hex(crypto::Ed25519PublicKey{}));
    }
    // A one-shot request never starts a transfer.
    EXPECT_TRUE(rig.lane->sent().empty());
  }
  // The host's refusal of a request is the driver's result.
  DriverRig refused;
  refused.host->one_shot_answer = fail(ErrorKind::Protocol, "transfer-offer: this device keeps no offer inbox");
  refused.start();
  refused.say(offer);
  ASSERT_TRUE(refused.got && !*refused.got);
  EXPECT_EQ(refused.got->error().text, "transfer-offer: this device keeps no offer inbox");
}

TEST(SameAccountRecvDriver, CandidatesAnswerAndRefusalAck) {
  DriverRig rig;
  rig.start();
  rig.say(rig.candidates());
  ASSERT_EQ(rig.lane->sent().size(), 1u);
  const auto ours = std::get<wires::Candidates>(rig.lane->sent()[0]);
  EXPECT_EQ(ours.session_id, rig.sid_text);
  // One entry only: the lane's local address. The rig gives the receiver no LAN candidates of its
  // own to add.
  ASSERT_EQ(ours.candidates.size(), 1u);
  EXPECT_EQ(ours.candidates[0], (wires::Candidate{"lan-host", "10.0.0.2:53318"}));

  // The two answers differ in accept alone. A decline carries no reject detail either, so the
  // sender has to go by the flag.
  for (const bool accept : {true, false}) {
    const auto ack = build_lane_session_ack("ab", accept);
    EXPECT_EQ(ack.accept, accept);
    EXPECT_EQ(ack.device_cert, "");
    EXPECT_EQ(ack.tls_cert_fp, std::string(64, '0'));
    EXPECT_FALSE(ack.reject);
  }
}

TEST(SameAccountRecvDriver, ConsentGate) {
  struct Case {
    GateFacts facts;
    bool prompt;
  };
  // Values follow GateFacts' field order. The last row differs from the first only in gate_ran:
  // friend_gate is false in both, but when the gate never ran that proves nothing, so the user is
  // asked.
  for (const Case& c : {Case{{true, false, false, false, false}, false},  // same account
                        Case{{true, true, true, true, false}, false},    // fresh standing auto-accept
                        Case{{true, true, true, false, false}, true},    // auto-accept on a stale graph
                        Case{{true, true, false, false, true}, false},   // the transfer was accepted
                        Case{{false, false, false, false, false}, true}}) {
    EXPECT_EQ(consent_prompt_needed(c.facts), c.prompt);
  }
}

TEST(NearbyFileDesc, ParsesStrictHex) {
  auto ok = parse_nearby_file_desc(good_desc());
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->block_hashes.size(), 2u);
  // The second hash is written as 'E' digits, so its first byte reads as 0xee.
  EXPECT_EQ(ok->block_hashes[1][0], 0xee);
  struct Case {
    std::function<void(wires::NearbyFileDesc&)> bend;
    std::string error;
  };
  // Covers one digit too many (65), a character that is not hex, a hash one whole byte short (62
  // digits) and an odd-length id (31). The error tells only which width failed, not which field.
  const std::vector<Case> cases = {
      {[](auto& d) { d.sha256 += "0"; }, "nearby file desc: bad 32-byte hex"},
      {[](auto& d) { d.merkle_root[3] = 'x'; }, "nearby file desc: bad 32-byte hex"},
      {[](auto& d) { d.block_hashes[0] = std::string(62, 'a'); }, "nearby file desc: bad 32-byte hex"},
      {[](auto& d) { d.file_id = std::string(31, 'a'); }, "nearby file desc: bad 16-byte hex"},
      {[](auto& d) {
         d.file_id = "x";
         d.sha256 = "y";
       },
       "nearby file desc: bad 32-byte hex"},  // hashes are checked first
  };
  for (const auto& c : cases) {
    // Starts again from a valid description, so defects do not pile up from row to row.
    auto d = good_desc();
    c.bend(d);
    auto r = parse_nearby_file_desc(d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), QvError(ErrorKind::Protocol, c.error));
  }
}

TEST(RungPeek, BuffersSignallingAndSkipsOtherSessions) {
  qv::testing::SteppedClock clock;
  FakeControlTransport lane;
  // One more than the buffer takes: 64 ICE messages are kept for later and the 65th is dropped
  // without failing the peek.
  for (int i = 0; i < 65; ++i) lane.push(wires::ControlMessage{wires::WebrtcIce{}});
  wires::PathSwitch other;
  // Differs from the awaited id in letter case only. It is passed over, so ids are compared
  // exactly and the peek goes on to the next message.
  other.session_id = "ABCD";
  lane.push(wires::ControlMessage{other});
  wires::PathSwitch ours;
  ours.session_id = "abcd";
  lane.push(wires::ControlMessage{ours});
  std::vector<wires::ControlMessage> buffer;
  boost::asio::io_context io;
  auto got = qv::testing::run_awaitable(io, rung_peek(std::chrono::seconds(20), lane, "abcd", buffer, clock));
  ASSERT_TRUE(got);
  ASSERT_TRUE(std::holds_alternative<wires::PathSwitch>(*got));
  EXPECT_EQ(std::get<wires::PathSwitch>(*got).session_id, "abcd");
  EXPECT_EQ(buffer.size(), 64u);

  // A spent budget ends at once and leaves the waiting line unread.
  lane.push(wires::ControlMessage{wires::Candidates{"abcd", {}, std::nullopt}});
  // With no budget the peek gives up before reading, even though a line is ready. The next call,
  // with time to spend, finds that same line, which shows nothing was lost.
  auto spent = qv::testing::run_awaitable(io, rung_peek(std::chrono::seconds(0), lane, "abcd", buffer, clock));
  ASSERT_TRUE(spent && std::holds_alternative<PeekBudgetExpired>(*spent));
  auto next = qv::testing::run_awaitable(io, rung_peek(std::chrono::seconds(20), lane, "abcd", buffer, clock));
  ASSERT_TRUE(next && std::holds_alternative<PeekNewExchange>(*next));
}

TEST(RotationHealLane, OnlyASeedEpochWithinTenSeconds) {
  const auto own = crypto::random_array<32>();
  KexOutcome outcome;
  outcome.session_key = crypto::random_secret(32);
  outcome.peer_device_key = crypto::random_array<32>();
  outcome.session_id = crypto::random_array<16>();
  const std::string peer = identity::key_id_hex(outcome.peer_device_key);
  int heals = 0;
  // Counts the calls and checks that the lane names the peer by its key id. The counter and peer
  // are captured by reference, so they must outlive every lane that uses this handler.
  SeedEpochHeal heal = [&](std::shared_ptr<ports::ControlTransport>, std::string who, wires::SeedEpoch) -> boost::asio::awaitable<Status> {
    EXPECT_EQ(who, peer);
    ++heals;
    co_return Status{};
  };
  // What the stale sibling seals on its side of the lane.
  auto sibling_line = std::make_shared<FakeControlTransport>();
  // Built from the sibling's side: same session key and session id, with its device key ahead of
  // ours. What it seals can therefore be opened under the outcome given to the lane.
  auto sibling = new_kex_rung(sibling_line, outcome.session_key.key(), outcome.peer_device_key, own, outcome.session_id);
  ASSERT_TRUE(sibling);
  struct Case {
    const char* name;
    std::optional<wires::ControlMessage> first;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a seed-epoch is healed", wires::ControlMessage{wires::SeedEpoch{{1, 1, 1, std::string(64, 'a')}}}, ""},
      {"candidates first", wires::ControlMessage{wires::Candidates{"ab", {}, std::nullopt}},
       "a session admitted under a stale account key may only run the seed-epoch heal, got candidates"},
      {"silence", std::nullopt, "rotation-heal lane opened by " + peer + " sent no seed-epoch in 10s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter is shared by all rows, so it starts from zero for each one.
    heals = 0;
    qv::testing::SteppedClock clock;
    auto lane = std::make_shared<FakeControlTransport>();
    boost::asio::io_context io;
    if (c.first) {
      ASSERT_TRUE(qv::testing::run_awaitable(io, (*sibling)->send(*c.first)));
      // Carries the sealed line across by hand. The sibling serves every row and its sent list
      // keeps the earlier lines, hence back().
      lane->push(sibling_line->sent().back());
    }
    std::optional<Status> got;
    qv::testing::spawn_awaitable(io, run_rotation_heal_lane(lane, outcome, own, heal, clock), got);
    io.restart();
    io.poll();
    // A silent peer must not end the lane early: it is still open before the clock moves and ends
    // once the full 10,000 ms have passed.
    if (!c.first) {
      ASSERT_FALSE(got);
      clock.advance(10'000);
      io.restart();
      io.poll();
    }
    ASSERT_TRUE(got);
    if (c.error.empty()) {
      EXPECT_TRUE(*got) << got->error().text;
      EXPECT_EQ(heals, 1);
    } else {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error().text, c.error);
      // The refusal has to come before the handler is reached, not after a heal has already run.
      EXPECT_EQ(heals, 0);
    }
  }
}

}  // namespace
}  // namespace qv::nearby

namespace qv::nearby {
namespace {

// Turns the end of the watch into a value that the test can look for in done. The clock is held by
// reference and must outlive the coroutine.
boost::asio::awaitable<bool> watched(std::shared_ptr<std::atomic<bool>> written, const WaitClock& clock) {
  co_await watch_candidate_idle("s", "Desk", "Lan", std::move(written), clock);
  co_return true;
}

TEST(CandidateIdleWatch, WarnsOnceWhenNoReplyWasWrittenIn15s) {
  // One reply before the 15 s mark and one after it: 14,000 ms must give no warning, 16,000 ms
  // exactly one.
  for (const std::uint64_t written_at : {14'000u, 16'000u}) {
    SCOPED_TRACE(written_at);
    qv::testing::SteppedClock clock;
    boost::asio::io_context io;
    auto written = std::make_shared<std::atomic<bool>>(false);
    qv::testing::LogCapture logs;
    std::optional<bool> done;
    qv::testing::spawn_awaitable(io, watched(written, clock), done);
    io.poll();
    // For 14,000 the clock stops there and the flag is set before the watch runs again. For 16,000
    // it stops at 15,000 with the flag still false, so the poll below meets the deadline
    // unanswered.
    clock.advance(written_at < 15'000 ? written_at : 15'000);
    if (written_at < 15'000) written->store(true);
    io.restart();
    io.poll();
    if (written_at >= 15'000) {
      clock.advance(written_at - 15'000);
      written->store(true);
    }
    // Takes the clock to 19,000 or 21,000 ms, past the deadline in both rows. The watch must have
    // ended by itself, and a late reply must not bring a second warning.
    clock.advance(5'000);
    io.restart();
    io.poll();
    EXPECT_TRUE(done);
    EXPECT_EQ(logs.count("candidate exchange idle — this side has not written its candidates reply; the sender is about to give up"),
              written_at < 15'000 ? 0u : 1u);
  }
}

// A friend's session waits on a consent card; the user's answer is the ack
// the sender reads. A receiver that can show no card declines.
TEST(SameAccountRecvDriver, AFriendSessionWaitsForItsCard) {
  enum class Answer { Accept, Decline, NoCard };
  for (const Answer answer : {Answer::Accept, Answer::Decline, Answer::NoCard}) {
    SCOPED_TRACE(static_cast<int>(answer));
    DriverRig rig;
    sessions::NearbyConsentRegistry cards;
    // Without this the host has no way to show a card. The port points at cards, so the registry
    // has to stay alive while the driver may use it.
    if (answer != Answer::NoCard) rig.host->consent = NearbyConsentPort{&cards, nullptr, nullptr, std::chrono::minutes(30)};
    rig.friend_account = std::string(64, 'f');
    rig.start();
    rig.say(rig.candidates());
    wires::SessionHello h;
    h.session_id = rig.sid_text;
    h.files = std::vector<wires::NearbyFileDesc>{good_desc()};
    rig.say(h);
    if (answer != Answer::NoCard) {
      ASSERT_EQ(cards.size(), 1u);
      EXPECT_EQ(rig.sent_types(), (std::vector<std::string>{"candidates"}));  // nothing answered before the user
      Status decided = answer == Answer::Accept
                           ? sessions::accept_nearby_incoming_body(cards, rig.sid_text, [] { return Status{}; })
                           : sessions::reject_nearby_incoming(cards, rig.sid_text);
      ASSERT_TRUE(decided) << decided.error().text;
      // The decision is made outside the lane's coroutine, which continues only when io is driven;
      // the session-ack is checked after that.
      rig.drive();
    }
    ASSERT_EQ(rig.sent_types(), (std::vector<std::string>{"candidates", "session-ack"}));
    EXPECT_EQ(std::get<wires::SessionAck>(rig.lane->sent()[1]).accept, answer == Answer::Accept);
    // Being declined is a normal outcome, so the driver ends without an error. After an accept it
    // goes on to serve the session, so its result is not checked here.
    if (answer != Answer::Accept) {
      ASSERT_TRUE(rig.got);
      EXPECT_TRUE(*rig.got) << rig.got->error().text;
    }
  }
}

}  // namespace
}  // namespace qv::nearby
