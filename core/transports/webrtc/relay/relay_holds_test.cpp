/*
 * Exercises RelayHolds from one thread, with a scripted minter and a clock that moves only when
 * told. Starting a mint, a release or a wait queues work on the rig's io_context, and nothing of
 * it runs until settle() polls. A test therefore sets its gates and script first, binds a session,
 * awaits, settles, and then reads the hold's state. The minter's server_log is the second witness:
 * its POST and DELETE lines show what was asked of the server and in what order.
 */
#include "core/transports/webrtc/relay/relay_holds.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/domain/crypto/hex.h"
#include "core/transports/webrtc/relay/relay_holds_rig_internal.h"
#include "testing/log_capture.h"

namespace qv::transports::webrtc {
namespace relay_holds_test {

namespace asio = boost::asio;
using S = sm::RelayHoldState;
using Kind = wires::RelayMintOutcome::Kind;
using Log = std::vector<std::string>;

ports::SessionId session(std::uint8_t n) { return ::qv::testing::relay_test_session(n); }
sm::RelayKey transfer(std::uint8_t n) { return ::qv::testing::relay_test_transfer(n); }
// The minter's log names transfers in lowercase hex, so expected log lines are built through this.
std::string hex(const sm::RelayKey& k) { return crypto::hex_lower(k); }

// Takes its arguments by value: the spawned coroutine outlives the call that starts it, so its
// frame must own the holds and the result slot.
asio::awaitable<void> await_into(std::shared_ptr<RelayHolds> holds, ports::SessionId s,
                                 std::shared_ptr<std::optional<RelayCredentialOutcome>> out) {
  *out = co_await holds->await_credential(s);
}

// The rig, with what these tests add: waiting for a credential.
struct HoldsRig : RelayHoldsRig {
  using RelayHoldsRig::RelayHoldsRig;
  // Polls once and returns at once. The optional inside stays empty while the negotiation still
  // waits, so EXPECT_FALSE(*got) means "not answered yet" and ASSERT_TRUE(*got) must come before
  // reading the outcome.
  std::shared_ptr<std::optional<RelayCredentialOutcome>> await(ports::SessionId s) {
    auto out = std::make_shared<std::optional<RelayCredentialOutcome>>();
    asio::co_spawn(io, await_into(holds, s, out), asio::detached);
    settle();
    return out;
  }
  // Binds and waits: the hold ends Held with the script's default answer.
  void held(std::uint8_t n, std::uint64_t bytes = 1) {
    // Needs an open mint gate; with the gate shut the assertion below fails, since nothing here
    // moves the clock.
    holds->bind(session(n), transfer(n), bytes);
    auto got = await(session(n));
    ASSERT_TRUE(*got);
  }
  // The clock moves first so that sleepers already due are found by the poll that follows.
  void step(std::uint64_t ms) {
    clock.advance(ms);
    settle();
  }
};

bool is_credential(const RelayCredentialOutcome& o) { return std::holds_alternative<wires::TurnCredential>(o.relay); }
bool is_direct(const RelayCredentialOutcome& o) { return std::holds_alternative<DirectOnly>(o.relay); }
bool is_configured(const RelayCredentialOutcome& o) { return std::holds_alternative<UseConfigured>(o.relay); }

TEST(RelayHolds, ASessionBoundAgainMovesToTheNewHoldAndOnlyItsCurrentSessionCounts) {
  HoldsRig rig;
  rig.holds->bind(session(1), transfer(1), 10);
  rig.holds->bind(session(1), transfer(2), 20);
  // Nothing was minted for transfer 1, so leaving it needs no release and its entry can vanish at
  // once.
  EXPECT_EQ(rig.holds->state_of(transfer(1)), std::nullopt) << "the empty Idle hold it left is pruned";
  EXPECT_EQ(rig.holds->hold_count(), 1u);

  // A later session of the same transfer takes the hold over.
  rig.holds->bind(session(2), transfer(2), 30);
  auto got = rig.await(session(2));
  ASSERT_TRUE(*got);
  EXPECT_TRUE(is_credential(**got));
  EXPECT_EQ(rig.holds->state_of(transfer(2)), S::Held);
  // Session 1 is still bound to transfer 2 but is no longer its current session. Were it heeded,
  // abandon would release the credential session 2 is using.
  rig.holds->abandon(session(1));
  rig.holds->set_bytes(session(1), 99);
  rig.settle();
  EXPECT_EQ(rig.holds->state_of(transfer(2)), S::Held) << "the earlier session is no longer the hold's";
  // The 30 is from session 2's bind, which replaced the 20 of session 1. The single line also
  // proves that neither the move nor the stale calls reached the server.
  EXPECT_EQ(rig.minter->server_log, (Log{"POST " + hex(transfer(2)) + " 30"}));

  rig.holds->abandon(session(2));
  rig.settle();
  EXPECT_EQ(rig.holds->state_of(transfer(2)), S::Idle);
  EXPECT_EQ(rig.minter->server_log.back(), "DELETE " + hex(transfer(2)));
}

TEST(RelayHolds, WithSixtyFourHeldHoldsASixtyFifthBindGrowsTheTable) {
  HoldsRig rig;
  for (std::uint8_t n = 0; n < 64; ++n) rig.held(n);
  ASSERT_EQ(rig.holds->hold_count(), 64u);
  // Number 100 lies outside 0 to 63, so this is a new transfer and not a rebind. The 64 Held
  // entries each carry a live credential, so the table has to grow past 64 and drop none of them.
  rig.holds->bind(session(100), transfer(100), 1);
  EXPECT_EQ(rig.holds->hold_count(), 65u) << "no Idle hold to evict";
  for (std::uint8_t n = 0; n < 64; ++n) EXPECT_EQ(rig.holds->state_of(transfer(n)), S::Held);
}

TEST(RelayHolds, AnAnswerAfterTheWaitGoesToNoNegotiationAndAMintedOneIsGivenBack) {
  struct Case {
    const char* name;
    wires::RelayMintOutcome late;
    Log server_log;
  };
  const std::string k = hex(transfer(1));
  const Case cases[] = {
      {"minted", ::qv::testing::ScriptedRelayMinter::minted(), {"POST " + k + " 5", "DELETE " + k}},
      {"refused", ::qv::testing::ScriptedRelayMinter::of(Kind::Refused), {"POST " + k + " 5"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HoldsRig rig;
    ::qv::testing::LogCapture logs;
    // Shut before the await, so the mint is sent but stays unanswered and the negotiation is left
    // sleeping on the clock.
    rig.minter->mint_gate.publish(0);
    rig.minter->script = {c.late};
    rig.holds->bind(session(1), transfer(1), 5);
    const std::uint64_t start = rig.clock.mono_ms();
    auto got = rig.await(session(1));
    // The default wait is 2000 ms, counted from the await; stepping by exactly that much is enough
    // to end it.
    EXPECT_EQ(rig.clock.next_sleeper(), start + 2'000);
    rig.step(2'000);
    ASSERT_TRUE(*got);
    EXPECT_TRUE(is_direct(**got));
    EXPECT_EQ(rig.holds->state_of(transfer(1)), S::Abandoned);
    EXPECT_EQ(logs.count("relay credential not in time — this negotiation runs STUN-only"), 1u);

    rig.clock.advance(100);  // the answer comes 2.1 s after the await
    rig.minter->mint_gate.publish(1);
    rig.settle();
    // Both answers end in Idle by different ways: a minted credential is released first, hence the
    // DELETE in its expected log, while a refusal leaves nothing to give back.
    EXPECT_EQ(rig.holds->state_of(transfer(1)), S::Idle);
    EXPECT_FALSE(rig.holds->has_mint_task(transfer(1)));
    EXPECT_EQ(rig.minter->server_log, c.server_log);
  }
}

TEST(RelayHolds, AMintWaitsForAReleaseInFlight) {
  HoldsRig rig;
  rig.held(1);
  // Holds the coming DELETE open, so the release counts as in flight for as long as the test
  // needs.
  rig.minter->release_gate.publish(0);
  rig.holds->end(session(1));
  rig.settle();
  EXPECT_EQ(rig.holds->releases_in_flight().get(), 1u);

  rig.holds->bind(session(2), transfer(2), 7);
  auto got = rig.await(session(2));
  // The clock has not moved, so the wait cannot have run out; the empty slot means the mint is
  // queued behind transfer 1's release, although the two transfers differ.
  EXPECT_FALSE(*got);
  const Log before = {"POST " + hex(transfer(1)) + " 1", "DELETE " + hex(transfer(1))};
  EXPECT_EQ(rig.minter->server_log, before) << "the mint is not sent while the release runs";

  rig.minter->release_gate.publish(1);
  rig.settle();
  ASSERT_TRUE(*got);
  EXPECT_TRUE(is_credential(**got));
  EXPECT_EQ((*got)->release_generation, 0u) << "the generation is read when the mint starts";
  // The counter is at 1 while the outcome carries 0: the generation was taken before the mint
  // waited for the release. Comparing the two tells a reader that a release has finished since.
  EXPECT_EQ(rig.holds->releases_completed().get(), 1u);
  Log after = before;
  after.push_back("POST " + hex(transfer(2)) + " 7");
  EXPECT_EQ(rig.minter->server_log, after);
}

TEST(RelayHolds, AnEarlyRequestMintsAheadOnlyOnADeviceOfAnAccount) {
  for (bool account : {true, false}) {
    SCOPED_TRACE(account ? "with an account" : "without an account");
    HoldsRig rig;
    rig.minter->account = account;
    rig.minter->mint_gate.publish(0);
    rig.holds->bind(session(1), transfer(1), 3);
    rig.holds->request_early(session(1), true);
    rig.settle();
    // Without an account the early wish is dropped and the hold stays Idle; the later await still
    // mints, which is why both cases reach one mint below.
    EXPECT_EQ(rig.minter->mints, account ? 1u : 0u);
    EXPECT_EQ(rig.holds->state_of(transfer(1)), account ? S::Minting : S::Idle);

    // Longer than the 2000 ms wait. Had the wait counted from the early request, the await would
    // have given up immediately.
    rig.clock.advance(5'000);
    const std::uint64_t awaited = rig.clock.mono_ms();
    auto got = rig.await(session(1));
    EXPECT_EQ(rig.minter->mints, 1u) << "the await takes the early mint, or starts the one mint";
    EXPECT_EQ(rig.clock.next_sleeper(), awaited + 2'000) << "the wait counts from the await";
    rig.minter->mint_gate.publish(1);
    rig.settle();
    ASSERT_TRUE(*got);
    EXPECT_TRUE(is_credential(**got));
    EXPECT_EQ(rig.holds->state_of(transfer(1)), S::Held);
  }
}

TEST(RelayHolds, AWithdrawnEarlyRequestGivesItsLateCredentialBack) {
  HoldsRig rig;
  rig.minter->mint_gate.publish(0);
  rig.holds->bind(session(1), transfer(1), 3);
  rig.holds->request_early(session(1), true);
  rig.settle();
  // The request has already gone out and cannot be recalled, so the hold turns Abandoned and its
  // task stays to receive the answer and release it.
  rig.holds->request_early(session(1), false);
  EXPECT_EQ(rig.holds->state_of(transfer(1)), S::Abandoned);
  EXPECT_TRUE(rig.holds->has_mint_task(transfer(1))) << "parked for its late answer";
  rig.minter->mint_gate.publish(1);
  rig.settle();
  EXPECT_EQ(rig.holds->state_of(transfer(1)), S::Idle);
  EXPECT_EQ(rig.minter->server_log.back(), "DELETE " + hex(transfer(1)));
}

TEST(RelayHolds, EveryMintAnswerBecomesWhatTheNegotiationUses) {
  struct Case {
    const char* name;
    wires::RelayMintOutcome answer;
    const char* relay;  // "credential", "configured" or "direct"
    bool over_quota;
    S state;
  };
  // A shared answer that does carry a credential: the negotiation may use it, but the hold stays
  // Idle because it has nothing of its own to release later.
  wires::RelayMintOutcome shared = ::qv::testing::ScriptedRelayMinter::minted();
  shared.kind = Kind::Shared;
  const Case cases[] = {
      {"minted", ::qv::testing::ScriptedRelayMinter::minted(), "credential", false, S::Held},
      {"shared with a credential", shared, "credential", false, S::Idle},
      {"shared without one", ::qv::testing::ScriptedRelayMinter::of(Kind::Shared), "configured", false, S::Idle},
      {"over quota", ::qv::testing::ScriptedRelayMinter::of(Kind::OverQuota), "direct", true, S::Idle},
      {"refused", ::qv::testing::ScriptedRelayMinter::of(Kind::Refused), "direct", false, S::Idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HoldsRig rig;
    rig.minter->script = {c.answer};
    rig.holds->bind(session(1), transfer(1), 1);
    auto got = rig.await(session(1));
    ASSERT_TRUE(*got);
    const std::string relay = is_credential(**got) ? "credential" : is_configured(**got) ? "configured" : "direct";
    EXPECT_EQ(relay, c.relay);
    // Only the quota answer sets the flag; a plain refusal gives the same DirectOnly, so the flag
    // is what tells the two apart.
    EXPECT_EQ((*got)->over_quota, c.over_quota);
    EXPECT_EQ(rig.holds->state_of(transfer(1)), c.state);
    EXPECT_EQ(rig.minter->releases, 0u) << "nothing is given back while the negotiation may use it";
  }
}

TEST(RelayHolds, WithoutAMinterTheConfiguredServerIsUsedAndAnUnboundOfferRunsDirect) {
  HoldsRig rig(false);  // no minter installed
  rig.holds->bind(session(1), transfer(1), 1);
  auto got = rig.await(session(1));
  ASSERT_TRUE(*got);
  EXPECT_TRUE(is_configured(**got));
  // Neither call may reach a minter here; the empty log below covers both.
  rig.holds->request_early(session(1), true);
  rig.holds->end(session(1));
  rig.settle();
  EXPECT_EQ(rig.minter->server_log, Log{}) << "no minter: nothing is minted or released";

  rig.install();
  ::qv::testing::LogCapture logs;
  // Session 9 was never bound. With a minter installed that means DirectOnly, unlike session 1
  // above, which got UseConfigured because no minter was there.
  got = rig.await(session(9));
  ASSERT_TRUE(*got);
  EXPECT_TRUE(is_direct(**got));
  EXPECT_EQ(logs.count("offerer negotiation with no relay ticket bound — direct-only"), 1u);
}

}  // namespace relay_holds_test
}  // namespace qv::transports::webrtc
