/*
 * Drives the ladder against a ScriptedHost, whose fields decide which rungs apply, open or fail,
 * and a ScriptedBody that answers for each open anchor. Most checks compare the rungs the body saw
 * and the final error, so they cover the walk's order, its re-dials and its end table together.
 * Time comes from the host's stepped clock, which lets the budget cases run without waiting.
 */
#include "core/services/nearby/ladder/send_ladder.h"

#include <gtest/gtest.h>

#include "core/services/nearby/errors/nearby_error.h"
#include "core/services/nearby/ladder/send_ladder_handoffs.h"
#include "core/services/nearby/scripted_nearby_host_internal.h"
#include "testing/log_capture.h"

namespace qv::nearby {
namespace {

using testing_support::ScriptedHost;
constexpr auto B = static_cast<std::uint8_t>(AnchorRung::Ble);
constexpr auto L = static_cast<std::uint8_t>(AnchorRung::Lan);
constexpr auto S = static_cast<std::uint8_t>(AnchorRung::Server);
constexpr auto A = static_cast<std::uint8_t>(AnchorRung::ServerAnyPeer);
const std::string kPeer(64, 'b');

// Protocol kind with the no-session-ack words inside the text, so it is both a next-rung error and
// a silent exchange.
QvError silent_kex() {
  return QvError(ErrorKind::Protocol, "same-account KEX: no session-ack after hello retransmits (peer never subscribed)");
}

// The body answers in turn from `answers`; every call is recorded.
struct ScriptedBody {
  // Once the queue is empty the body succeeds, so a test queues just the failures it wants and the
  // next open anchor carries the send.
  std::deque<Result<sessions::SendSessionHandle>> answers;
  std::vector<AnchorRung> rungs;
  std::vector<std::optional<LadderSessionId>> ids;
  std::function<void()> during;

  LadderBody fn() {
    // Captures this, so the ScriptedBody must stay in place and outlive the run that holds the
    // function.
    return [this](LadderAttempt a) -> Result<sessions::SendSessionHandle> {
      rungs.push_back(a.rung);
      ids.push_back(a.session_id);
      if (during) during();
      if (answers.empty()) return sessions::SendSessionHandle{};
      auto r = std::move(answers.front());
      answers.pop_front();
      return r;
    };
  }
};

void add_errors(ScriptedBody& body, std::initializer_list<QvError> errors) {
  for (const auto& e : errors) body.answers.push_back(std::unexpected(e));
}

// Builds a run with no prompt wait and a known caller id. Tests about prompts or abandoning
// overwrite those fields afterwards.
LadderRun run_of(ScriptedHost& host, ScriptedBody& body, std::vector<std::uint8_t> rungs,
                 LadderMember member = LadderMember::SameAccount) {
  LadderRun run;
  run.member = member;
  run.peer = kPeer;
  run.rungs = std::move(rungs);
  run.body = body.fn();
  run.first_attempt = std::make_shared<FirstAttempt>(LadderSessionId{});
  run.block_on = host.block_on();
  run.prompt_wait_ns = [] { return std::uint64_t{0}; };
  return run;
}

// Makes the BLE and LAN rungs open. The server anchor is not scripted, so a Server rung in the
// list is skipped and does not count as tried.
void own_device_with_ble_and_lan(ScriptedHost& h) {
  h.device_class = kDeviceClassOwn;
  h.ble_handle = "conn-1";
  h.authenticated_ble = true;
  h.book_addr = ports::SocketEndpoint(boost::asio::ip::make_address("10.0.0.9"), 53318);
}

TEST(SendLadder, FreshLanAddressPutsLanFirst) {
  struct Case {
    std::uint64_t age_ms;
    std::vector<std::uint8_t> want;
  };
  // Both sides of the 15 s limit: 14,900 ms is still fresh and puts LAN first, while exactly
  // 15,000 ms is not and leaves BLE first.
  for (const Case& c : {Case{14'900, {L, B, S}}, Case{15'000, {B, L, S}}, Case{0, {L, B, S}}}) {
    SCOPED_TRACE(c.age_ms);
    ScriptedHost h;
    // The sighting is stamped with the current time and the clock moved afterwards, so its age is
    // exactly age_ms.
    h.pairing_peer = PairingPeerSighting{ports::SocketEndpoint(boost::asio::ip::make_address("10.0.0.9"), 53318),
                                         h.steps.mono_ms()};
    h.steps.advance(c.age_ms);
    EXPECT_EQ(order_anchor_rungs(h, kPeer), c.want);
  }
  // With no sighting at all the order is the same as with a stale one.
  ScriptedHost none;
  EXPECT_EQ(order_anchor_rungs(none, kPeer), (std::vector<std::uint8_t>{B, L, S}));
}

TEST(SendLadder, WhatTheWalkEndsWith) {
  struct Case {
    const char* name;
    std::function<void(ScriptedHost&, ScriptedBody&)> setup;
    std::vector<std::uint8_t> rungs;
    LadderMember member = LadderMember::SameAccount;
    bool carried = false;
    // Kind and text are compared just for failing cases; a carried case leaves them unused.
    ErrorKind kind = ErrorKind::Internal;
    std::string text;
    std::vector<AnchorRung> bodies;  // the rungs the body ran on, in order
  };
  const std::string p = kPeer;
  const std::vector<Case> cases = {
      {"every rung skipped", [](ScriptedHost&, ScriptedBody&) {}, {B, L, S}, LadderMember::SameAccount, false,
       ErrorKind::PeerNoApplicableRung,
       "peer " + p +
           " is not reachable right now: no route was even tried (BLE: no pairing record for this peer; LAN: no known "
           "control address for this peer; server: not a device on this account)"},
      {"an empty rung list", [](ScriptedHost&, ScriptedBody&) {}, {}, LadderMember::Sibling, false,
       ErrorKind::PeerNoApplicableRung, "peer " + p + " is not reachable right now: no route was even tried (no rung was offered at all)"},
      {"the end marker ends the list", [](ScriptedHost&, ScriptedBody&) {}, {5, B}, LadderMember::Sibling, false,
       ErrorKind::PeerNoApplicableRung, "peer " + p + " is not reachable right now: no route was even tried (no rung was offered at all)"},
      {"BLE would not open, two skips",
       [](ScriptedHost& h, ScriptedBody&) {
         // One rung tried and two skipped. The failure is a BLE open of Transport kind, so the
         // kind becomes BleLinkOpenFailed and the text stays.
         h.pairing_record = true;
         h.ble_handle = "conn-1";
         h.ble_opens.push_back(fail(ErrorKind::Transport, "ble reconnect: no answer"));
       },
       {B, L, S}, LadderMember::SameAccount, false, ErrorKind::BleLinkOpenFailed, "ble reconnect: no answer"},
      {"two silent anchors",
       [](ScriptedHost& h, ScriptedBody& b) {
         // BLE uses the first two answers, its re-dial included, and LAN the third. The re-dial is
         // not counted, so tried is 2, and the silent last exchange gives ControlLinkLost.
         own_device_with_ble_and_lan(h);
         add_errors(b, {silent_kex(), silent_kex(), silent_kex()});
       },
       {B, L, S}, LadderMember::SameAccount, false, ErrorKind::ControlLinkLost,
       "peer " + p + " is not reachable right now (the control link went silent mid-exchange)",
       {AnchorRung::Ble, AnchorRung::Ble, AnchorRung::Lan}},
      {"a stranded LAN anchor is re-dialled once, then falls through",
       [](ScriptedHost& h, ScriptedBody& b) {
         // Both answers go to LAN, yet tried stays at 1 because the second pass is the re-dial.
         // BLE and the server are skipped, so the single failure comes back unchanged instead of
         // as a summary.
         h.device_class = kDeviceClassOwn;
         h.book_addr = ports::SocketEndpoint(boost::asio::ip::make_address("10.0.0.9"), 53318);
         add_errors(b, {silent_kex(), silent_kex()});
       },
       {L, B, S}, LadderMember::SameAccount, false, ErrorKind::Protocol, silent_kex().text,
       {AnchorRung::Lan, AnchorRung::Lan}},
      {"the relay reports the peer offline",
       [](ScriptedHost& h, ScriptedBody& b) {
         // BLE and LAN do not apply here, so the body runs once, on the server anchor.
         h.device_class = kDeviceClassOwn;
         h.server_anchor = std::shared_ptr<ports::ControlTransport>(std::make_shared<qv::testing::FakeControlTransport>());
         add_errors(b, {QvError(ErrorKind::Transport, "signal: peer offline")});
       },
       {B, L, S}, LadderMember::SameAccount, false, ErrorKind::RelayPeerOffline,
       "peer " + p + " is not reachable right now (no LAN, BLE, or server route) — the relay reported signal: peer offline",
       {AnchorRung::Server}},
      {"a final error of an open anchor is the send's",
       [](ScriptedHost& h, ScriptedBody& b) {
         // This text matches no next-rung phrase, so the walk stops on BLE although LAN would have
         // opened.
         own_device_with_ble_and_lan(h);
         add_errors(b, {QvError(ErrorKind::Protocol, "same-account KEX: bad ack eph_pub")});
       },
       {B, L, S}, LadderMember::SameAccount, false, ErrorKind::Protocol, "same-account KEX: bad ack eph_pub",
       {AnchorRung::Ble}},
      {"no responder on BLE, re-dialled once, then LAN carries",
       [](ScriptedHost& h, ScriptedBody& b) {
         // The two errors are used up by BLE and its re-dial. LAN then finds the queue empty and
         // succeeds, which shows that a missing responder falls through just as silence does.
         own_device_with_ble_and_lan(h);
         const QvError none(ErrorKind::Protocol, "peer has no cert-KEX responder on this rung");
         add_errors(b, {none, none});
       },
       {B, L, S}, LadderMember::SameAccount, true, ErrorKind::Internal, "",
       {AnchorRung::Ble, AnchorRung::Ble, AnchorRung::Lan}},
      {"an abandoned sibling walk",
       [](ScriptedHost&, ScriptedBody&) {}, {L, B, S}, LadderMember::Sibling, false, ErrorKind::Transport,
       "send walk abandoned by its caller — no further rung"},
      {"a dial into silence",
       [](ScriptedHost& h, ScriptedBody&) {
         // The dial never answers, so the open's own time limit ends it. The BLE renaming does not
         // apply to a LAN failure, and the timeout text reaches the caller.
         h.device_class = kDeviceClassOwn;
         h.book_addr = ports::SocketEndpoint(boost::asio::ip::make_address("10.0.0.9"), 53318);
         h.lan_dial_hangs = true;
       },
       {L}, LadderMember::SameAccount, false, ErrorKind::Transport, "lan control dial to 10.0.0.9:53318 timed out after 8s"},
      {"no network at all after two failures",
       [](ScriptedHost& h, ScriptedBody&) {
         // LAN and the server both fail to open, giving two tried rungs, and the skipped BLE rung
         // leaves the no-network case possible. DeviceOffline then wins over PeerNotReachable.
         h.device_class = kDeviceClassOwn;
         h.cost = 3;
         h.book_addr = ports::SocketEndpoint(boost::asio::ip::make_address("10.0.0.9"), 53318);
         h.lan_dials.push_back(fail(ErrorKind::Transport, "connect: network unreachable"));
         h.server_anchor = fail(ErrorKind::Transport, "signal: no route");
       },
       {L, B, S}, LadderMember::SameAccount, false, ErrorKind::DeviceOffline,
       "peer " + p + " is not reachable right now: this device has no network route at all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHost h;
    ScriptedBody body;
    c.setup(h, body);
    LadderRun run = run_of(h, body, c.rungs, c.member);
    // Picked out by name because the walk state belongs to the run, which a case's setup does not
    // receive. It is abandoned before the start, so even the first rung must not begin.
    if (std::string(c.name) == "an abandoned sibling walk") {
      run.walk = std::make_shared<WalkState>();
      run.walk->state = 2;
    }
    auto got = walk_send_ladder(h, std::move(run));
    // Compares repeats as well as order, so a missing or extra re-dial fails the case even when
    // the final error is right.
    EXPECT_EQ(body.rungs, c.bodies);
    if (c.carried) {
      EXPECT_TRUE(got) << got.error().text;
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind) << got.error().text;
    EXPECT_EQ(got.error().text, c.text);
    // Every exit releases the ladder's negotiation row.
    EXPECT_TRUE(h.table.snapshot().empty());
  }
}

TEST(SendLadder, StrandingsMarkEvictAndRedialOnce) {
  ScriptedHost h;
  own_device_with_ble_and_lan(h);
  ScriptedBody body;
  // Three failures for three open anchors: BLE, BLE again after the drop, then LAN.
  add_errors(body, {silent_kex(), silent_kex(), silent_kex()});
  auto got = walk_send_ladder(h, run_of(h, body, {B, L, S}));
  ASSERT_FALSE(got);
  // BLE strands twice (the one re-dial), LAN once; the LAN address goes once.
  EXPECT_EQ(h.stranded_marks, 2);
  EXPECT_EQ(h.evictions, 1);
  // The first open anchor takes the caller's id, every later one a fresh one.
  ASSERT_EQ(body.ids.size(), 3u);
  EXPECT_EQ(body.ids[0], LadderSessionId{});
  EXPECT_NE(body.ids[1], LadderSessionId{});
  EXPECT_NE(body.ids[1], body.ids[2]);
}

TEST(SendLadder, RelayOfflineOnTheServerRungMarksThePeer) {
  // The same relay text is returned from the server rung and from the LAN rung. The peer may be
  // noted offline just for the server one, although the walk ends both times.
  for (const bool server_rung : {true, false}) {
    SCOPED_TRACE(server_rung);
    ScriptedHost h;
    h.device_class = kDeviceClassOwn;
    ScriptedBody body;
    add_errors(body, {QvError(ErrorKind::Transport, "signal: peer offline")});
    if (server_rung) {
      h.server_anchor = std::shared_ptr<ports::ControlTransport>(std::make_shared<qv::testing::FakeControlTransport>());
    } else {
      // LAN now has an address and comes first in the list, so its error ends the walk before the
      // server rung is reached.
      h.book_addr = ports::SocketEndpoint(boost::asio::ip::make_address("10.0.0.9"), 53318);
    }
    (void)walk_send_ladder(h, run_of(h, body, {L, S}));
    EXPECT_EQ(h.offline_notes, server_rung ? 1 : 0);
  }
}

TEST(SendLadder, BudgetLeavesOutAtMost90SecondsOfPrompts) {
  struct Case {
    std::uint64_t elapsed_s;
    std::uint64_t prompt_s;
    bool next_rung_starts;
  };
  // The time that counts is elapsed minus at most 90 s of prompts: 60 - 20 = 40 s and 142 - 90 =
  // 52 s let LAN start, while 60 - 0 and 150 - 90 both give 60 s and stop the walk.
  for (const Case& c : {Case{60, 20, true}, Case{60, 0, false}, Case{150, 150, false}, Case{142, 150, true}}) {
    SCOPED_TRACE(c.elapsed_s * 1000 + c.prompt_s);
    ScriptedHost h;
    h.pairing_record = true;
    h.ble_handle = "conn-1";
    h.book_addr = ports::SocketEndpoint(boost::asio::ip::make_address("10.0.0.9"), 53318);
    std::uint64_t prompt_ns = 0;
    // Moves time inside the BLE open, after the walk has taken its start readings. The failed open
    // then makes tried 1, which is when the budget is first checked.
    h.on_ble_open = [&] {
      h.steps.advance(c.elapsed_s * 1000);
      prompt_ns = c.prompt_s * 1'000'000'000;
    };
    h.ble_opens.push_back(fail(ErrorKind::Transport, "ble: no answer"));
    ScriptedBody body;
    LadderRun run = run_of(h, body, {B, L});
    // Reads the variable by reference, so the walk sees 0 at its start and the new total at the
    // budget check.
    run.prompt_wait_ns = [&] { return prompt_ns; };
    qv::testing::LogCapture logs;
    (void)walk_send_ladder(h, std::move(run));
    // A LAN dial is the sign that the second rung started; the warning must appear in exactly the
    // opposite cases.
    EXPECT_EQ(h.dialled.size(), c.next_rung_starts ? 1u : 0u);
    EXPECT_EQ(logs.count("send anchor ladder budget exhausted — not starting the next rung"), c.next_rung_starts ? 0u : 1u);
  }
}

TEST(SendLadder, NearbyPrologue) {
  struct Case {
    const char* name;
    std::function<void(ScriptedHost&)> setup;
    std::size_t files;
    ErrorKind kind;
    std::string text;
  };
  // Each case ends before the walk, so no body is set. The 4,096-file case shows the limit was
  // passed by failing later, as an unknown device without a binding.
  const std::vector<Case> cases = {
      {"4,096 files pass the limit", [](ScriptedHost&) {}, 4096, ErrorKind::UnknownDevice, kPeer},
      {"4,097 files do not", [](ScriptedHost&) {}, 4097, ErrorKind::InvalidArgument, "too many files in send session"},
      {"no files", [](ScriptedHost&) {}, 0, ErrorKind::InvalidArgument, "no files in nearby send session"},
      {"a revoked peer", [](ScriptedHost& h) { h.revoked = true; }, 1, ErrorKind::UnknownDevice, kPeer},
      {"a peer in the unpair guard", [](ScriptedHost& h) { h.unpair_guard = true; }, 1, ErrorKind::Protocol,
       "pairing with this device is no longer valid — pair again"},
      {"an ended quick share", [](ScriptedHost& h) {
         // A label of 40 characters must arrive cut to 32 in the message.
         h.ended_quick = true;
         h.label = std::string(40, 'x');
       },
       1, ErrorKind::Protocol, "quick share with " + std::string(32, 'x') + " ended — ask for a new code"},
      {"an ended quick share without a label", [](ScriptedHost& h) { h.ended_quick = true; }, 1, ErrorKind::Protocol,
       "quick share with that device ended — ask for a new code"},
      {"an own device's no-route error stands without a trust record",
       [](ScriptedHost& h) { h.device_class = kDeviceClassOwn; }, 1, ErrorKind::PeerNotReachable, "own: no route"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedHost h;
    c.setup(h);
    NearbySendLadder ladder;
    ladder.peer = kPeer;
    ladder.file_count = c.files;
    // Given to every case but called just for the own device without a pairing record. Its
    // PeerNotReachable lets the prologue go on to the binding check, which fails, so this error is
    // returned instead of UnknownDevice.
    ladder.own_device_ladder = [](LadderSessionId) -> Result<sessions::SendSessionHandle> {
      return fail(ErrorKind::PeerNotReachable, "own: no route");
    };
    ladder.block_on = h.block_on();
    auto got = run_nearby_send_ladder(h, std::move(ladder));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, c.kind);
    EXPECT_EQ(got.error().text, c.text);
  }
}

TEST(SendLadder, FriendRungs) {
  ScriptedHost h;
  // A fresh host has no BLE handle, so the BLE rung is missing until both the handle and the
  // friend link are set below.
  EXPECT_EQ(friend_ladder_rungs(h, kPeer, false), (std::vector<std::uint8_t>{L, A}));
  EXPECT_EQ(friend_ladder_rungs(h, kPeer, true), (std::vector<std::uint8_t>{L}));
  h.ble_handle = "conn-1";
  h.friend_ble = true;
  EXPECT_EQ(friend_ladder_rungs(h, kPeer, false), (std::vector<std::uint8_t>{L, B, A}));
}

TEST(SendLadderHandoffs, OlderThanWindow) {
  using std::chrono::milliseconds;
  struct Case {
    std::int64_t elapsed_ms;
    std::int64_t prompt_ms;
    bool exhausted;
  };
  // Covers the rounding and the cap. 52.9 s counts as 52, and 140 - 90 leaves 50, so both pass. A
  // wait longer than the ladder itself counts as 0. With 143 s and a 150 s wait the cap leaves 53,
  // which is exhausted.
  for (const Case& c : {Case{52'900, 0, false}, Case{53'000, 0, true}, Case{140'000, 100'000, false},
                        Case{10'000, 20'000, false}, Case{143'000, 150'000, true}}) {
    SCOPED_TRACE(c.elapsed_ms);
    EXPECT_EQ(older_than_window(milliseconds(c.elapsed_ms), milliseconds(c.prompt_ms)), c.exhausted);
  }
}

}  // namespace
}  // namespace qv::nearby
