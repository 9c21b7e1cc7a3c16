/*
 * Drives the table through its public calls and compares the verdicts, the logged lines and the
 * phases a listener receives. The fixture supplies a table, a log capture and a listener, while
 * looped cases build a fresh table each time so that rows do not carry over. Ticks carry their
 * time in the event, so the expiry tests never advance the clock. Guard lifetimes matter
 * throughout: a guard that goes out of scope removes its row unless a state was saved.
 */
#include "core/domain/sm/peer_transfer_table.h"

#include <gtest/gtest.h>

#include "core/domain/sm/sm_test_util.h"
#include "testing/manual_clock.h"

namespace qv::sm {
namespace detail_peer_transfer_table_test {

using V = PeerTransferVerdictKind;
using Ev = PeerTransferEvent;
using Role = PeerTransferRole;
using St = PeerTransferState;
using Verdicts = std::vector<PeerTransferVerdict>;
using Lines = std::vector<std::string>;

class PeerTransferTest : public ::testing::Test {
 protected:
  // Declared before the table, which keeps a reference to it, so it is built first and destroyed
  // last.
  qv::testing::ManualClock clock{1'700'000'000'000, 10'000};
  PeerTransferTable table{clock};
  qv::testing::LogCapture cap;
  test::ListenerScope listener;

  std::int64_t now() const { return static_cast<std::int64_t>(clock.mono_ms()); }
  std::size_t rows() const { return table.snapshot().size(); }
  // Arms a row and lets its guard go without touching the row.
  void put(std::string_view peer, Role role, St state, std::string session) {
    auto guard = table.arm(peer, role, state, std::move(session));
    // On return the guard restores the state the row already has, which is no change. A put
    // therefore logs one line, for the arm.
    guard.save_state(state);
  }
};

// The held time restarts at each state change: 2'500 ms in AwaitingConsent, then 700 ms in Active.
// The guard lives to the end of the test, so its drop comes after the checks.
TEST_F(PeerTransferTest, ArmSetAndClearLogEachChangeAndEmitThePeersPhase) {
  auto guard = table.arm("peer-a", Role::Receiver, St::AwaitingConsent, "sess-1");
  clock.advance(2'500);
  table.set("peer-a", Role::Receiver, "sess-1");
  clock.advance(700);
  table.clear("peer-a", Role::Receiver, "sess-1");
  EXPECT_EQ(test::transitions(cap),
            (Lines{
                test::line("peer_transfer", "peer-a", "receiver", "sess-1", "None", "Some(AwaitingConsent)", 0, "arm"),
                test::line("peer_transfer", "peer-a", "receiver", "sess-1", "Some(AwaitingConsent)", "Some(Active)",
                           2'500, "set"),
                test::line("peer_transfer", "peer-a", "receiver", "sess-1", "Some(Active)", "None", 700, "clear"),
            }));
  EXPECT_EQ(listener.phases(), (Lines{"peer-a:awaiting-consent", "peer-a:active", "peer-a:idle"}));
}

// The second arm must not restart the held time: 1'000 + 2'000 ms pass after the first, so the set
// reports 3'000.
TEST_F(PeerTransferTest, ArmingTheSameStateAgainIsSilentAndKeepsTheFirstEntry) {
  auto first = table.arm("p", Role::Sender, St::Negotiating, "s");
  clock.advance(1'000);
  auto second = table.arm("p", Role::Sender, St::Negotiating, "s");
  clock.advance(2'000);
  table.set("p", Role::Sender, "s");
  EXPECT_EQ(test::transitions(cap).size(), 2u);
  EXPECT_EQ(test::transitions(cap).back(),
            test::line("peer_transfer", "p", "sender", "s", "Some(Negotiating)", "Some(Active)", 3'000, "set"));
  EXPECT_EQ(listener.phases(), (Lines{"p:negotiating", "p:active"}));
  // The row is Active by now, so both guards restore what is already there and neither removes it.
  first.save_state(St::Active);
  second.save_state(St::Active);
}

TEST_F(PeerTransferTest, ArmWithoutSessionNumbersTheRowsAndTheGuardDropsThem) {
  std::string s1, s2;
  {
    // Both guards are alive at once, so the two unnamed rows must have different sessions to give
    // a count of 2.
    auto g1 = table.arm("p", Role::Sender, St::Negotiating);
    auto g2 = table.arm("p", Role::Sender, St::Negotiating);
    s1 = g1.session();
    s2 = g2.session();
    EXPECT_EQ(rows(), 2u);
  }
  ASSERT_EQ(s1.front(), '~');
  EXPECT_EQ(std::stoull(s2.substr(1)), std::stoull(s1.substr(1)) + 1);
  EXPECT_EQ(rows(), 0u);
  const Lines lines = test::transitions(cap);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2], test::line("peer_transfer", "p", "sender", s2, "Some(Negotiating)", "None", 0, "guard-drop"));
  EXPECT_EQ(listener.phases(), (Lines{"p:negotiating", "p:negotiating", "p:negotiating", "p:idle"}));
}

// Three lines are expected in all: the set, the arm that moves the row to DecidingPath, and one
// restore to Active.
TEST_F(PeerTransferTest, AGuardWithASavedStateRestoresTheRow) {
  table.set("p", Role::Receiver, "s");
  {
    auto guard = table.arm("p", Role::Receiver, St::DecidingPath, "s");
    guard.save_state(St::Active);
    auto moved = std::move(guard);  // only one of the two acts
  }
  EXPECT_EQ(table.find({"p", Role::Receiver, "s"})->state, St::Active);
  EXPECT_EQ(test::transitions(cap).back(),
            test::line("peer_transfer", "p", "receiver", "s", "Some(DecidingPath)", "Some(Active)", 0,
                       "guard-restore"));
  EXPECT_EQ(test::transitions(cap).size(), 3u);
}

TEST_F(PeerTransferTest, ArmKeepsTheCardAndDropCounterOfAnExistingRow) {
  put("p", Role::Receiver, St::AwaitingConsent, "card-1");
  // Arms a row that already exists, so its payload must survive the change of state.
  put("p", Role::Receiver, St::DecidingPath, "card-1");
  auto row = table.find({"p", Role::Receiver, "card-1"});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->payload.card_id, "card-1");
  // set supplies no card id, so the row it creates has none even though it was given a session.
  table.set("p", Role::Sender, "plain");
  EXPECT_FALSE(table.find({"p", Role::Sender, "plain"})->payload.card_id);
}

// The negotiating row comes and goes under an Active one, so both of its changes repeat "active".
// Only clearing the last row gives idle.
TEST_F(PeerTransferTest, StrongestPhaseFollowsTheRemainingRows) {
  table.set("p", Role::Sender, "a");
  put("p", Role::Receiver, St::Negotiating, "n");
  table.clear("p", Role::Receiver, "n");
  table.clear("p", Role::Sender, "a");
  EXPECT_EQ(listener.phases(), (Lines{"p:active", "p:active", "p:active", "p:idle"}));
}

TEST_F(PeerTransferTest, EndUnpairAndBlockEndNonActivePeersAndWithdrawCards) {
  struct Case {
    const char* name;
    Ev event;
    bool with_active;
    Verdicts want;
    std::size_t rows_left;
  };
  // Row n1 also carries a card id, as it was armed with a session, but it is a negotiating sender
  // and so gets no WithdrawCard. Naming c1 still ends n1. With the live row added, all three rows
  // of the peer stay.
  const Case cases[] = {
      {"end, one active", Ev::end(), true, {V::No}, 3},
      {"unpair, one active", Ev::unpair(), true, {V::No}, 3},
      {"end", Ev::end(), false, {V::RowsEnded, {V::WithdrawCard, "c1"}, V::Yes}, 0},
      {"end naming a held session", Ev::end("c1"), false, {V::RowsEnded, {V::WithdrawCard, "c1"}, V::Yes}, 0},
      {"unpair", Ev::unpair(), false, {{V::WithdrawCard, "c1"}, V::Yes}, 0},
      {"block", Ev::block(), false, {{V::WithdrawCard, "c1"}, V::Yes}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerTransferTable t{clock};
    // A capture per case keeps the count of terminal lines from adding up across cases.
    qv::testing::LogCapture local;
    {
      auto g1 = t.arm("p", Role::Receiver, St::AwaitingConsent, "c1");
      auto g2 = t.arm("p", Role::Sender, St::Negotiating, "n1");
      // Saving the states keeps both rows in the table after the guards go at the end of this
      // block.
      g1.save_state(St::AwaitingConsent);
      g2.save_state(St::Negotiating);
    }
    if (c.with_active) t.set("p", Role::Sender, "live");
    t.set("other", Role::Sender, "x");
    EXPECT_EQ(t.apply("p", c.event), c.want);
    std::size_t left = 0;
    for (const auto& [key, row] : t.snapshot()) left += key.peer == "p";
    EXPECT_EQ(left, c.rows_left);
    EXPECT_EQ(t.snapshot().size(), c.rows_left + 1) << "another peer's rows stay";
    std::size_t terminal = 0;
    for (const auto& l : test::transitions(local)) terminal += l.ends_with("cause=terminal");
    // Two terminal lines are expected when the rows end, one each for c1 and n1; a refused request
    // must log none.
    EXPECT_EQ(terminal, c.rows_left == 0 ? 2u : 0u);
  }
}

// A session the peer does not hold must leave its other row alone, give no verdict and log one
// stale line.
TEST_F(PeerTransferTest, EndNamingAnUnknownSessionIsStale) {
  put("p", Role::Sender, St::Negotiating, "s1");
  EXPECT_EQ(table.apply("p", Ev::end("nope")), Verdicts{});
  EXPECT_EQ(rows(), 1u);
  EXPECT_EQ(test::stales(cap), (Lines{test::stale("peer_transfer", "p", "nope", "end")}));
}

TEST_F(PeerTransferTest, NegotiationTickEndsStuckRowsOfEitherRoleAtExactlyTheLimit) {
  put("p", Role::Sender, St::Negotiating, "s");
  put("p", Role::Receiver, St::Negotiating, "r");
  put("p", Role::Receiver, St::DecidingPath, "d");
  const std::int64_t armed = now();
  // One millisecond below the limit nothing may end; at 90'000 both negotiating rows go and share
  // one RowsEnded.
  EXPECT_EQ(table.apply("p", Ev::negotiation_tick(armed + kNegotiationStuckMs - 1)), Verdicts{});
  EXPECT_EQ(rows(), 3u);
  EXPECT_EQ(table.apply("p", Ev::negotiation_tick(armed + 90'000)), (Verdicts{V::RowsEnded, V::Yes}));
  ASSERT_EQ(rows(), 1u);
  EXPECT_EQ(table.snapshot().front().first.session, "d") << "DecidingPath never expires";
  const Lines lines = test::transitions(cap);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[3], test::line("peer_transfer", "p", "sender", "s", "Some(Negotiating)", "None", 90'000,
                                 "negotiation-stuck"));
  EXPECT_EQ(lines[4], test::line("peer_transfer", "p", "receiver", "r", "Some(Negotiating)", "None", 90'000,
                                 "negotiation-stuck"));
}

TEST_F(PeerTransferTest, ConsentTickExpiresCardsAtExactlyThirtyMinutes) {
  put("p", Role::Receiver, St::AwaitingConsent, "c1");
  table.set("p", Role::Receiver, "live");
  const std::int64_t armed = now();
  // 29 * 60'000 + 59'999 is 1'799'999, one millisecond short of the limit.
  EXPECT_EQ(table.apply("p", Ev::consent_tick(armed + 29 * 60'000 + 59'999)), Verdicts{});
  EXPECT_EQ(table.apply("p", Ev::consent_tick(armed + kConsentCardExpiryMs)),
            (Verdicts{{V::CardExpired, "c1"}, V::RowsEnded}));
  // The Active receiver row has the same age but is not waiting for consent, so it stays.
  EXPECT_EQ(rows(), 1u);
  EXPECT_TRUE(test::transitions(cap).back().ends_with("held_ms=1800000 cause=consent-card-expired"));
}

TEST_F(PeerTransferTest, GivenBoundsReplaceTheDefaultAges) {
  // A core whose consent cards wait 5 s must see the card's row close at 5 s,
  // not at the default half hour; likewise a shortened negotiation age.
  PeerTransferTable t{clock, PeerTransferBounds{.negotiation_stuck_ms = 2'000, .consent_card_expiry_ms = 5'000}};
  auto card = t.arm("p", Role::Receiver, St::AwaitingConsent, "c1");
  card.save_state(St::AwaitingConsent);
  auto neg = t.arm("q", Role::Sender, St::Negotiating, "n1");
  neg.save_state(St::Negotiating);
  const std::int64_t armed = now();
  EXPECT_EQ(t.apply("p", Ev::consent_tick(armed + 4'999)), Verdicts{});
  EXPECT_EQ(t.apply("p", Ev::consent_tick(armed + 5'000)), (Verdicts{{V::CardExpired, "c1"}, V::RowsEnded}));
  EXPECT_EQ(t.apply("q", Ev::negotiation_tick(armed + 1'999)), Verdicts{});
  EXPECT_EQ(t.apply("q", Ev::negotiation_tick(armed + 2'000)), (Verdicts{V::RowsEnded, V::Yes}));
  // Both guards are still alive here, so it was the ticks that emptied the table.
  EXPECT_TRUE(t.snapshot().empty());
}

TEST_F(PeerTransferTest, StalledAndManifestDoneEndTheSessionOrAreStale) {
  // Both factories are static and have the same signature, so one loop can call either through a
  // function pointer.
  for (auto make : {&Ev::stalled, &Ev::manifest_done}) {
    PeerTransferTable t{clock};
    qv::testing::LogCapture local;
    t.set("p", Role::Sender, "s");
    // The same session is held in both roles: one event must end both rows, with a single
    // RowsEnded.
    t.set("p", Role::Receiver, "s");
    t.set("p", Role::Sender, "keep");
    const Ev ev = make("s");
    const std::string name(event_name(ev.kind));
    SCOPED_TRACE(name);
    EXPECT_EQ(t.apply("p", make("unknown")), Verdicts{});
    EXPECT_EQ(test::stales(local), (Lines{test::stale("peer_transfer", "p", "unknown", name)}));
    EXPECT_EQ(t.apply("p", ev), Verdicts{V::RowsEnded});
    ASSERT_EQ(t.snapshot().size(), 1u);
    EXPECT_EQ(t.snapshot().front().first.session, "keep");
    EXPECT_TRUE(test::transitions(local).back().ends_with("cause=" + name));
  }
}

TEST_F(PeerTransferTest, LinkDroppedRedialsOnceForANegotiatingSender) {
  put("p", Role::Sender, St::Negotiating, "s");
  const std::size_t lines = test::transitions(cap).size();
  EXPECT_EQ(table.apply("p", Ev::link_dropped("s")), Verdicts{V::RedialOnce});
  // The first drop took the counter to 1, so 300 more would make 301; it has to stop at 255. Had
  // it wrapped to 0, a later drop would answer RedialOnce and fail here.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(table.apply("p", Ev::link_dropped("s")), Verdicts{V::Yes});
  EXPECT_EQ(table.find({"p", Role::Sender, "s"})->payload.link_drops, 255);
  EXPECT_EQ(test::transitions(cap).size(), lines) << "the state does not change";
  // Neither a session without a row nor one past Negotiating gets a redial.
  EXPECT_EQ(table.apply("p", Ev::link_dropped("unknown")), Verdicts{V::Yes});
  put("p", Role::Sender, St::DecidingPath, "d");
  EXPECT_EQ(table.apply("p", Ev::link_dropped("d")), Verdicts{V::Yes});
}

// Each question is put to four peers: one without rows, a sender without a card, a receiver
// waiting for consent, and one with an Active row.
TEST_F(PeerTransferTest, QuestionsAnswerFromThePeersRows) {
  struct Case {
    const char* name;
    Ev event;
    Verdicts none, sender_plain, receiver_card, active;
  };
  const Case cases[] = {
      {"accept, link gone", Ev::accept(false), {V::Yes}, {V::LinkGone}, {V::LinkGone}, {V::LinkGone}},
      {"accept, link present", Ev::accept(true), {V::Yes}, {V::Yes}, {V::Yes}, {V::Yes}},
      {"sweep", Ev::sweep(), {V::Free}, {V::InUse}, {V::InUse}, {V::InUse}},
      {"consented", Ev::consented(), {V::No}, {V::No}, {V::No}, {V::Yes}},
      {"nack-own-reply", Ev::nack_own_reply(), {V::SendNow}, {V::SendNow}, {V::Defer}, {V::Defer}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerTransferTable t{clock};
    // Armed without a session, so the row has no card id. With one it would carry a card id, and
    // nack-own-reply would answer Defer.
    auto g1 = t.arm("plain", Role::Sender, St::Negotiating);
    auto g2 = t.arm("card", Role::Receiver, St::AwaitingConsent, "c1");
    // For nack-own-reply this row defers because of its receiver role; set gave it no card id.
    t.set("active", Role::Receiver, "a");
    EXPECT_EQ(t.apply("none", c.event), c.none);
    EXPECT_EQ(t.apply("plain", c.event), c.sender_plain);
    EXPECT_EQ(t.apply("card", c.event), c.receiver_card);
    EXPECT_EQ(t.apply("active", c.event), c.active);
  }
}

TEST_F(PeerTransferTest, DeferralListHoldsThirtyTwoPeersAndReleasesOnClear) {
  EXPECT_EQ(table.apply("idle-peer", Ev::nack_foreign(1)), Verdicts{V::SendNow});
  // 33 peers are one more than the list holds. Tokens 100 to 131 are recorded for peer0 to peer31,
  // and peer32's token 132 finds the list full, yet the answer is still Defer.
  for (int i = 0; i < 33; ++i) put("peer" + std::to_string(i), Role::Sender, St::Negotiating, "s");
  for (int i = 0; i < 33; ++i) {
    ASSERT_EQ(table.apply("peer" + std::to_string(i), Ev::nack_foreign(100 + i)), Verdicts{V::Defer});
  }
  // The list is full at this point, which shows that replacing a token needs no free place.
  EXPECT_EQ(table.apply("peer0", Ev::nack_foreign(7)), Verdicts{V::Defer}) << "a recorded peer's token is replaced";
  EXPECT_EQ(table.apply("peer0", Ev::cleared(7)), Verdicts{}) << "rows still held";
  for (int i = 0; i < 33; ++i) table.clear("peer" + std::to_string(i), Role::Sender, "s");
  // A wrong token erases the entry as well, which is why the right one on the next line also gets
  // no answer.
  EXPECT_EQ(table.apply("peer0", Ev::cleared(100)), Verdicts{}) << "token 100 was replaced by 7";
  EXPECT_EQ(table.apply("peer0", Ev::cleared(7)), Verdicts{}) << "the entry is gone after one clear";
  EXPECT_EQ(table.apply("peer1", Ev::cleared(101)), Verdicts{V::SendNow});
  EXPECT_EQ(table.apply("peer32", Ev::cleared(132)), Verdicts{}) << "the 33rd peer was never recorded";
}

TEST_F(PeerTransferTest, ReplayEmitsEachPeerOnceInAscendingOrder) {
  table.set("b", Role::Sender, "1");
  put("b", Role::Receiver, St::Negotiating, "2");
  put("a", Role::Receiver, St::AwaitingConsent, "3");
  put("c", Role::Sender, St::DecidingPath, "4");
  // Installed after the rows are in place, so what it records comes from the replay alone.
  test::ListenerScope late;
  table.replay_phases();
  // Peer b holds an Active and a Negotiating row but appears once, with the stronger phase.
  // DecidingPath shows as negotiating.
  EXPECT_EQ(late.phases(), (Lines{"a:awaiting-consent", "b:active", "c:negotiating"}));
}

// Uses no fixture, as that would install a listener. The set and the clear must still log one line
// each.
TEST(PeerTransferNoListener, ChangesAreStillLogged) {
  qv::testing::LogCapture cap;
  qv::testing::ManualClock clock;
  PeerTransferTable table{clock};
  table.set("p", Role::Sender, "s");
  table.clear("p", Role::Sender, "s");
  EXPECT_EQ(test::transitions(cap).size(), 2u);
}

}  // namespace detail_peer_transfer_table_test
}  // namespace qv::sm
