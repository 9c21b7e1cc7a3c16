/*
 * Runs the consent wait and its registry of cards through user answers, refusals, capacity limits
 * and expiry. Tests of the wait use a Waiting fixture, which spawns consent_decide on an
 * io_context polled by hand, so the test thread decides when the coroutine moves. The others raise
 * cards straight into a NearbyConsentRegistry. An answer changes the card at once, but the waiting
 * coroutine reports it only at the next drive(). Times come from a stepped clock or are passed in
 * as plain numbers, so nothing sleeps.
 */
#include "core/services/sessions/consent/nearby_consent.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/domain/crypto/hex.h"
#include "core/domain/sm/peer_transfer_table.h"
#include "testing/log_capture.h"
#include "testing/run_awaitable.h"
#include "testing/stepped_clock.h"

namespace qv::sessions {
namespace detail_nearby_consent_test {

// Keeps session ids in arrival order, with one list for each callback, so a card shown twice would
// leave two entries.
class ShownCards final : public IncomingNearbyListener {
 public:
  void on_incoming_nearby_session(IncomingNearbySession s, std::vector<transfer::FileMeta>, CommittedOffsets) override {
    shown.push_back(s.session_id);
  }
  void on_quick_share_incoming(IncomingNearbySession s, std::vector<transfer::FileMeta>) override {
    quick.push_back(s.session_id);
  }
  std::vector<std::string> shown, quick;
};

// Only the last byte varies: sid(7) is fifteen zero bytes and then 07, which sid_text turns into
// 32 hex digits.
ConsentSessionId sid(std::uint8_t n) {
  ConsentSessionId id{};
  id[15] = n;
  return id;
}
std::string sid_text(std::uint8_t n) { return crypto::hex_lower(sid(n)); }

// Requests made here point at this object's registry and clock, so they must not outlive it.
struct Waiting {
  boost::asio::io_context ctx;
  qv::testing::SteppedClock clock;
  NearbyConsentRegistry registry;
  std::shared_ptr<ShownCards> listener = std::make_shared<ShownCards>();
  // Empty until the coroutine finishes. Then the Result tells whether it failed, and the bool
  // inside whether the user accepted, hence the double dereference in the tests.
  std::optional<Result<bool>> answer;

  ConsentRequest request(std::uint8_t n, std::optional<std::string> peer = std::nullopt) {
    ConsentRequest r;
    r.registry = &registry;
    r.listener = listener;
    r.session.session_id = sid_text(n);
    r.claimant = "peer-a";
    r.session_id = sid(n);
    // Must not be zero, or key_material_is_zero() could not tell a wiped key from an untouched
    // one.
    r.key_material.fill(0xAB);
    r.peer_device_id = std::move(peer);
    r.clock = &clock;
    return r;
  }
  void start(ConsentRequest r) {
    qv::testing::spawn_awaitable(ctx, consent_decide(std::move(r)), answer);
    // An io_context that has run out of work is stopped, and poll() would then return without
    // running anything. poll() runs just the handlers that are ready, so a coroutine still waiting
    // for an answer does not block the test.
    ctx.restart();
    ctx.poll();
  }
  void drive() {
    ctx.restart();
    ctx.poll();
  }
};

TEST(NearbyConsent, TheUsersAnswerEndsTheWaitRemovesTheCardAndWipesItsKey) {
  struct Case {
    const char* name;
    std::function<void(NearbyConsentRegistry&, const std::string&)> answer;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"accept", [](auto& r, const auto& id) { ASSERT_TRUE(accept_nearby_incoming_body(r, id, {})); }, true},
      {"reject", [](auto& r, const auto& id) { ASSERT_TRUE(reject_nearby_incoming(r, id)); }, false},
      {"reject after an accept the waiter has not read",
       [](auto& r, const auto& id) {
         // There is no drive() between the two calls, so the waiter sees only the final decision,
         // which is the reject.
         ASSERT_TRUE(accept_nearby_incoming_body(r, id, {}));
         ASSERT_TRUE(reject_nearby_incoming(r, id));
       },
       false},
      {"upper-case id finds the card",
       [](auto& r, const auto& id) {
         std::string upper = id;
         for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         ASSERT_TRUE(accept_nearby_incoming_body(r, upper, {}));
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Waiting w;
    w.start(w.request(7, "peer-device"));
    ASSERT_EQ(w.listener->shown, std::vector<std::string>{sid_text(7)});
    // Held past the answer, so that the key can still be checked after the registry has dropped
    // the card.
    auto card = w.registry.find(sid_text(7));
    ASSERT_TRUE(card);
    EXPECT_FALSE((*card)->key_material_is_zero());
    c.answer(w.registry, sid_text(7));
    w.drive();
    ASSERT_TRUE(w.answer && *w.answer);
    EXPECT_EQ(**w.answer, c.accepted);
    EXPECT_TRUE((*card)->key_material_is_zero());
    EXPECT_EQ(w.registry.size(), 0u);
    // The card is gone by now, so a late answer gets the unknown-session error, not the one for a
    // card already decided.
    EXPECT_EQ(reject_nearby_incoming(w.registry, sid_text(7)).error().text, "unknown nearby session " + sid_text(7));
  }
}

TEST(NearbyConsent, AcceptAndRejectRefuseWhatTheyCannotAnswer) {
  NearbyConsentRegistry r;
  ASSERT_TRUE(r.raise("a", sid(1), {}, 0));
  ASSERT_TRUE(r.raise("a", sid(2), {}, 0));
  // Same session id as the card before but another claimant, so both are kept and a lookup by id
  // alone finds two.
  ASSERT_TRUE(r.raise("b", sid(2), {}, 0));
  const Status unwritable = fail(ErrorKind::Io, "download folder not writable: write check failed: read-only");
  struct Case {
    const char* name;
    std::function<Status()> call;
    QvError want;
  };
  // The cases share one registry and must run in this order: the failed folder check has to leave
  // card 1 awaiting for the first accept, and that accept sets up the refusal of the second.
  const std::vector<Case> cases = {
      {"31 hex digits", [&] { return accept_nearby_incoming_body(r, sid_text(1).substr(1), {}); },
       QvError(ErrorKind::Protocol, "unknown nearby session " + sid_text(1).substr(1))},
      {"no card", [&] { return reject_nearby_incoming(r, sid_text(9)); },
       QvError(ErrorKind::Protocol, "unknown nearby session " + sid_text(9))},
      {"two claimants", [&] { return accept_nearby_incoming_body(r, sid_text(2), {}); },
       QvError(ErrorKind::Protocol, "nearby session " + sid_text(2) + " is claimed by more than one peer")},
      {"folder not writable: the card stays open", [&] { return accept_nearby_incoming_body(r, sid_text(1), [&] { return unwritable; }); },
       unwritable.error()},
      {"first accept", [&] { return accept_nearby_incoming_body(r, sid_text(1), [] { return Status{}; }); }, QvError{}},
      {"second accept", [&] { return accept_nearby_incoming_body(r, sid_text(1), {}); },
       QvError(ErrorKind::Protocol, "nearby session " + sid_text(1) + " is not awaiting consent (Accepted)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.call();
    // A default QvError in the table stands for a call that should succeed.
    if (c.want == QvError{}) {
      EXPECT_TRUE(got);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.want);
    }
  }
  // An accepted card can still be rejected, but a rejected one cannot be accepted again.
  ASSERT_TRUE(reject_nearby_incoming(r, sid_text(1)));
  EXPECT_EQ(accept_nearby_incoming_body(r, sid_text(1), {}).error().text,
            "nearby session " + sid_text(1) + " is not awaiting consent (Rejected)");
}

// Spreads the index over two bytes, since one byte cannot number more than 256 cards: 999 is
// 0x03E7, so id[14] is 03 and id[15] is E7.
ConsentSessionId numbered(std::size_t i) {
  ConsentSessionId id{};
  id[14] = static_cast<std::uint8_t>(i >> 8);
  id[15] = static_cast<std::uint8_t>(i);
  return id;
}

TEST(NearbyConsent, AFullRegistryDropsDecidedCardsThenEvictsOldOnesAndOnePeerGetsEight) {
  const std::string too_many = "too many in-flight Nearby consent sessions (receiver bound)";
  // Large enough that taking 120'000 off the unsigned value does not wrap.
  constexpr std::uint64_t kNow = 10'000'000;
  struct Case {
    const char* name;
    std::size_t decided;  // of the first 256, decided
    std::size_t old;      // of the first 256, raised 2 minutes before kNow
    bool admitted;
  };
  for (const Case& c : {Case{"decided cards make room", 1, 0, true}, Case{"old cards are evicted", 0, 3, true},
                        Case{"nothing to drop", 0, 0, false}}) {
    SCOPED_TRACE(c.name);
    NearbyConsentRegistry r;
    std::vector<std::shared_ptr<ConsentCard>> cards;
    for (std::size_t i = 0; i < 256; ++i) {
      const std::uint64_t at = i < c.old ? kNow - 120'000 : kNow - 1;
      // Each card has its own claimant, so the limit of eight per claimant cannot refuse one
      // before the registry holds 256.
      auto card = r.raise("claimant-" + std::to_string(i), numbered(i), {}, at);
      ASSERT_TRUE(card) << i;
      if (i < c.decided) (*card)->reject();
      cards.push_back(*card);
    }
    // The 257th card. With one decided card dropped 255 remain, and with three old ones evicted
    // 253 remain, so it fits. In the last case all 256 are recent and undecided, and it is
    // refused.
    auto next = r.raise("late", numbered(999), {}, kNow);
    EXPECT_EQ(next.has_value(), c.admitted);
    if (!next) EXPECT_EQ(next.error(), QvError(ErrorKind::Protocol, too_many));
    // Eviction also decides the card as Rejected, which is visible through the handles kept here.
    for (std::size_t i = 0; i < c.old; ++i) EXPECT_EQ(cards[i]->decision(), ConsentDecision::Rejected);
    EXPECT_EQ(cards.back()->decision(), ConsentDecision::Awaiting);
  }

  NearbyConsentRegistry r;
  for (std::size_t i = 0; i < 8; ++i) ASSERT_TRUE(r.raise("peer", numbered(i), {}, kNow));
  auto ninth = r.raise("peer", numbered(8), {}, kNow);
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().text, too_many);
  EXPECT_TRUE(r.raise("other peer", numbered(8), {}, kNow));
  // A card raised again under its own key replaces itself, and a decided one no longer counts.
  EXPECT_TRUE(r.raise("peer", numbered(0), {}, kNow));
  EXPECT_TRUE(r.find(crypto::hex_lower(numbered(0)))) << "the replaced card is not a second claimant";
  // The peer has eight undecided cards, 0 to 7. Rejecting card 1 leaves seven, so card 9 is
  // admitted as the eighth.
  ASSERT_TRUE(reject_nearby_incoming(r, crypto::hex_lower(numbered(1))));
  EXPECT_TRUE(r.raise("peer", numbered(9), {}, kNow));
}

TEST(NearbyConsent, TheRegistryKeepsToTheBoundsItWasGiven) {
  SessionTimeouts bounds;
  bounds.consent_cap = 3;
  bounds.consent_per_claimant = 2;
  bounds.consent_evict_age = std::chrono::milliseconds(100);
  NearbyConsentRegistry r(bounds);
  constexpr std::uint64_t kNow = 1'000;
  // Raised at 900, so exactly 100 ms old at kNow. The age limit is inclusive: this card can be
  // evicted, while the next one, at 99 ms, cannot.
  ASSERT_TRUE(r.raise("a", numbered(0), {}, kNow - 100));
  ASSERT_TRUE(r.raise("a", numbered(1), {}, kNow - 99));
  // Refused by the claimant limit alone, as the registry holds two cards of its three.
  EXPECT_FALSE(r.raise("a", numbered(2), {}, kNow)) << "a third undecided card of one claimant";
  auto third = r.raise("b", numbered(2), {}, kNow - 99);
  ASSERT_TRUE(third);
  // Full at three: only the card 100 ms old is evicted, which makes room.
  EXPECT_TRUE(r.raise("c", numbered(3), {}, kNow));
  EXPECT_EQ(r.size(), 3u);
  // The cards left are 99, 99 and 0 ms old.
  EXPECT_FALSE(r.raise("d", numbered(4), {}, kNow)) << "nothing left old enough to evict";
}

TEST(NearbyConsent, TheTtlDeclinesOnlyWhenThePeersRowClosesAndACardWithoutAPeerNeverExpires) {
  struct Case {
    const char* name;
    bool with_peer;
    bool with_row;
    bool declined;
  };
  for (const Case& c : {Case{"peer row closes", true, true, true}, Case{"no row to close", true, false, false},
                        Case{"no peer id", false, true, false}}) {
    SCOPED_TRACE(c.name);
    qv::testing::LogCapture logs;
    Waiting w;
    auto table = std::make_shared<sm::PeerTransferTable>(w.clock);
    // Declared outside the if so that the guard lives until the end of the case, through the clock
    // step and the poll.
    std::optional<sm::PeerTransferRowGuard> row;
    if (c.with_row) {
      row.emplace(table->arm("peer-device-0123456789", sm::PeerTransferRole::Receiver, sm::PeerTransferState::AwaitingConsent,
                             sid_text(3)));
    }
    auto req = w.request(3, c.with_peer ? std::optional<std::string>("peer-device-0123456789") : std::nullopt);
    req.peer_transfer = table;
    w.start(std::move(req));
    // One step beyond the TTL. The coroutine acts on the new time when drive() polls it.
    w.clock.advance(1'800'000 + 1);
    w.drive();
    EXPECT_EQ(w.answer.has_value(), c.declined);
    if (c.declined) {
      // An expiry ends as a successful result holding false, the same shape as a user's reject.
      EXPECT_FALSE(**w.answer);
      EXPECT_EQ(logs.count("declining a consent card nobody answered within its TTL"), 1u);
    } else {
      // Still waiting: an answer ends it.
      ASSERT_TRUE(accept_nearby_incoming_body(w.registry, sid_text(3), {}));
      w.drive();
      ASSERT_TRUE(w.answer && *w.answer);
      EXPECT_TRUE(**w.answer);
    }
  }
}

}  // namespace detail_nearby_consent_test
}  // namespace qv::sessions
