/*
 * Holds an incoming session until the user answers and turns that answer into a yes or no for a
 * waiting coroutine. consent_decide raises a card in the registry, shows it and sleeps on the
 * card's wake; the accept and reject functions find the same card by session id, set its decision
 * and wake the sleeper. The registry keeps two maps under one lock, while each card locks its own
 * decision and key material. A decision lock may be taken while the registry lock is held, so code
 * holding a decision lock must not call the registry.
 */
#include "core/services/sessions/consent/nearby_consent.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <vector>

#include "core/domain/crypto/hex.h"
#include "core/domain/sm/peer_transfer_table.h"
#include "core/obs/log.h"
#include "core/platform/runtime/run_blocking.h"
#include "core/services/sessions/guidance/service/timed_recv.h"
#include "core/transfer/session_error.h"

namespace qv::sessions {
namespace detail_nearby_consent {

constexpr std::string_view kTarget = "qv::svc::sessions";

QvError session_error(SessionErrorKind kind, std::string text = {}) {
  return session_error_into_core(SessionError(kind, std::move(text)));
}

// Ends the wait on every path out of consent_decide: the key material goes,
// and so does the card.
class CardWaitEnd {
 public:
  CardWaitEnd(NearbyConsentRegistry& registry, std::shared_ptr<ConsentCard> card)
      : registry_(registry), card_(std::move(card)) {}
  ~CardWaitEnd() {
    card_->wipe_key_material();
    registry_.remove(*card_);
  }
  CardWaitEnd(const CardWaitEnd&) = delete;
  CardWaitEnd& operator=(const CardWaitEnd&) = delete;

 private:
  NearbyConsentRegistry& registry_;
  // Shared ownership keeps the card alive for the wipe even if the registry has already evicted or
  // replaced it.
  std::shared_ptr<ConsentCard> card_;
};

}  // namespace detail_nearby_consent

std::string_view consent_decision_name(ConsentDecision d) {
  switch (d) {
    case ConsentDecision::Awaiting: return "Awaiting";
    case ConsentDecision::Accepted: return "Accepted";
    // Leaves the switch for the final return, so a value outside the enum also reads as
    // "Rejected".
    case ConsentDecision::Rejected: break;
  }
  return "Rejected";
}

ConsentCard::ConsentCard(std::string claimant, ConsentSessionId session_id, crypto::ByteView key_material,
                         std::uint64_t created_at_ms)
    : claimant_(std::move(claimant)),
      session_id_(session_id),
      created_at_ms_(created_at_ms),
      key_material_("consent key lock", crypto::SecretBytes::copy_of(key_material)) {}

ConsentDecision ConsentCard::decision() const {
  return decision_.with([](const ConsentDecision& d) { return d; });
}

Status ConsentCard::accept(std::string_view session_id_text) {
  // The test and the change share one lock, so of two accepts at once only one sees Awaiting; the
  // other gets the error with the decision it found.
  const ConsentDecision was = decision_.with([](ConsentDecision& d) {
    const ConsentDecision before = d;
    if (d == ConsentDecision::Awaiting) d = ConsentDecision::Accepted;
    return before;
  });
  if (was != ConsentDecision::Awaiting) {
    return std::unexpected(session_error_into_core(
        SessionError::not_awaiting_consent(std::string(session_id_text), std::string(consent_decision_name(was)))));
  }
  wake_.notify();
  return {};
}

void ConsentCard::reject() {
  // This overrides an accept the waiter has not read yet; a result already returned to the caller
  // stands.
  decision_.with([](ConsentDecision& d) { d = ConsentDecision::Rejected; });
  wake_.notify();
}

bool ConsentCard::key_material_is_zero() const {
  return key_material_.with([](const crypto::SecretBytes& k) { return k.is_zero(); });
}

void ConsentCard::wipe_key_material() {
  key_material_.with([](crypto::SecretBytes& k) {
    auto bytes = k.mutable_view();
    std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
  });
}

NearbyConsentRegistry::NearbyConsentRegistry(const SessionTimeouts& bounds)
    : cap_(std::max<std::size_t>(bounds.consent_cap, 1)),
      per_claimant_(bounds.consent_per_claimant),
      evict_age_ms_(static_cast<std::uint64_t>(std::max<std::int64_t>(bounds.consent_evict_age.count(), 0))) {}

bool NearbyConsentRegistry::KeyLess::less(std::string_view lc, const ConsentSessionId& ls, std::string_view rc,
                                          const ConsentSessionId& rs) noexcept {
  // The claimant decides first, which keeps the cards of one claimant side by side in the map;
  // raise relies on that.
  if (const int c = lc.compare(rc); c != 0) return c < 0;
  // Byte order, eight bytes at a time.
  for (std::size_t at = 0; at < ls.size(); at += 8) {
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, ls.data() + at, 8);
    std::memcpy(&b, rs.data() + at, 8);
    if (a == b) continue;
    // A little-endian load makes the first byte the least significant, so the bytes are swapped
    // before comparing. Without it, an id starting 01 00 would load as 1 and sort before one
    // starting 00 01, which loads as 256.
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(a) < __builtin_bswap64(b);
    return a < b;
  }
  return false;
}

std::size_t NearbyConsentRegistry::SessionIdHash::operator()(const ConsentSessionId& id) const noexcept {
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  std::memcpy(&head, id.data(), sizeof head);
  std::memcpy(&tail, id.data() + sizeof head, sizeof tail);
  // The multiplication keeps the halves from cancelling: a bare XOR would give 0 for any id whose
  // two halves are equal.
  return static_cast<std::size_t>(head ^ (tail * 0x9e3779b97f4a7c15ULL));
}

void NearbyConsentRegistry::Cards::erase(ByKey::iterator it) {
  // Several claimants may share a session id, so the entry is matched by its map position. It goes
  // before the map node does, because erasing the node invalidates `it` and the key read through
  // it.
  auto [first, last] = by_session.equal_range(it->first.second);
  for (auto c = first; c != last; ++c) {
    if (c->second == it) {
      by_session.erase(c);
      break;
    }
  }
  by_key.erase(it);
}

Result<std::shared_ptr<ConsentCard>> NearbyConsentRegistry::raise(std::string claimant, ConsentSessionId session_id,
                                                                  crypto::ByteView key_material, std::uint64_t now_ms) {
  auto card = std::make_shared<ConsentCard>(claimant, session_id, key_material, now_ms);
  // Evicted cards are collected under the lock and rejected after it is released, since a woken
  // waiter goes on to call remove, which takes the same lock.
  std::vector<std::shared_ptr<ConsentCard>> evicted;
  // Removes the cards `drop` picks, in key order.
  auto sweep = [](Cards& cards, auto&& drop) {
    for (auto it = cards.by_key.begin(); it != cards.by_key.end();) {
      // The iterator moves on first, because erasing invalidates the position it leaves.
      auto here = it++;
      if (drop(*here->second)) cards.erase(here);
    }
  };
  const bool taken = cards_.with([&](Cards& cards) {
    if (cards.by_key.size() >= cap_) {
      sweep(cards, [](const ConsentCard& c) { return c.decision() != ConsentDecision::Awaiting; });
    }
    if (cards.by_key.size() >= cap_) {
      // With now at 100000 and an age of 60000 the cutoff is 40000: a card made at 40000 goes, one
      // made at 40001 stays. A clock reading below the age gives 0 instead of wrapping.
      const std::uint64_t cutoff = now_ms > evict_age_ms_ ? now_ms - evict_age_ms_ : 0;
      sweep(cards, [&](const ConsentCard& c) {
        if (c.created_at_ms() > cutoff) return false;
        // The reference handed in does not own the card, so the shared pointer is copied out of
        // the map before the sweep erases it.
        evicted.push_back(cards.by_key.find(KeyView{c.claimant(), c.session_id()})->second);
        return true;
      });
    }
    // Tested before the key is looked up, so at the cap even a raise that would replace an
    // existing card is refused.
    if (cards.by_key.size() > cap_ - 1) return false;
    const Key key{claimant, session_id};
    // Keys sort by claimant first: only this claimant's cards are read.
    std::size_t undecided = 0;
    for (auto it = cards.by_key.lower_bound(KeyView{claimant, ConsentSessionId{}});
         it != cards.by_key.end() && it->first.first == claimant; ++it) {
      // A card under the same key is about to be replaced and does not count. With a share of 8,
      // seven other undecided cards still allow this one; eight do not.
      if (it->first != key && it->second->decision() == ConsentDecision::Awaiting) ++undecided;
    }
    if (undecided >= per_claimant_) return false;
    auto [it, inserted] = cards.by_key.insert_or_assign(key, card);
    // A replacement keeps its map node, so the existing session entry already leads to the new
    // card. A second entry would make find report two claimants.
    if (inserted) cards.by_session.emplace(session_id, it);
    return true;
  });
  for (const auto& c : evicted) c->reject();
  if (!taken) return std::unexpected(detail_nearby_consent::session_error(SessionErrorKind::TooManyConsentSessions));
  return card;
}

void NearbyConsentRegistry::remove(const ConsentCard& card) {
  cards_.with([&](Cards& cards) {
    auto it = cards.by_key.find(KeyView{card.claimant(), card.session_id()});
    // Compares the object, not just the key, so a wait that ends late cannot remove the card that
    // replaced its own.
    if (it != cards.by_key.end() && it->second.get() == &card) cards.erase(it);
  });
}

Result<std::shared_ptr<ConsentCard>> NearbyConsentRegistry::find(std::string_view session_id_text) const {
  auto sid = crypto::hex_decode_array<16>(session_id_text);
  if (!sid) return std::unexpected(detail_nearby_consent::session_error(SessionErrorKind::UnknownNearbySession, std::string(session_id_text)));
  std::size_t claims = 0;
  std::shared_ptr<ConsentCard> found = cards_.with([&](const Cards& cards) {
    auto [first, last] = cards.by_session.equal_range(*sid);
    claims = static_cast<std::size_t>(std::distance(first, last));
    // With two claimants the text alone cannot tell which card is meant, so none is picked. The
    // count is taken under the same lock as the card.
    return claims == 1 ? first->second->second : nullptr;
  });
  if (claims == 0) {
    return std::unexpected(detail_nearby_consent::session_error(SessionErrorKind::UnknownNearbySession, std::string(session_id_text)));
  }
  if (claims > 1) {
    return std::unexpected(detail_nearby_consent::session_error(SessionErrorKind::SessionClaimedTwice, std::string(session_id_text)));
  }
  return found;
}

std::size_t NearbyConsentRegistry::size() const {
  return cards_.with([](const Cards& cards) { return cards.by_key.size(); });
}

// The request is taken by value so that the coroutine frame owns it across suspensions. The
// registry and clock are raw pointers: they must not be null and must outlive the wait.
boost::asio::awaitable<Result<bool>> consent_decide(ConsentRequest request) {
  const WaitClock& clock = *request.clock;
  auto card = request.registry->raise(request.claimant, request.session_id, request.key_material, clock.unix_ms());
  // The card holds its own copy by now, so this one is cleared, also when the raise was refused.
  std::fill(request.key_material.begin(), request.key_material.end(), std::uint8_t{0});
  if (!card) co_return std::unexpected(std::move(card.error()));
  detail_nearby_consent::CardWaitEnd end(*request.registry, *card);

  if (request.listener) {
    // The card is shown once: its texts move to the listener.
    run_blocking([&] {
      if (request.quick_share) {
        request.listener->on_quick_share_incoming(std::move(request.session), std::move(request.files));
      } else {
        request.listener->on_incoming_nearby_session(std::move(request.session), std::move(request.files), {});
      }
    });
  }

  bool deadline_passed = false;
  for (;;) {
    // The waiter is taken before the decision is read, so an answer arriving between the two still
    // wakes it. In the other order that answer could be slept through.
    auto waiter = (*card)->waiter();
    const ConsentDecision d = (*card)->decision();
    if (d != ConsentDecision::Awaiting) co_return d == ConsentDecision::Accepted;
    // Without a peer id there is no deadline, and once it has passed it is not set again; from
    // then on only a wake moves the loop.
    if (!request.peer_device_id || deadline_passed) {
      co_await waiter.woken();
      continue;
    }
    const std::uint64_t now = clock.unix_ms();
    const std::uint64_t age = now > (*card)->created_at_ms() ? now - (*card)->created_at_ms() : 0;
    const auto ttl_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(request.ttl.count(), 0));
    // With a TTL of 60000, a card made at 1000 and now at 21000, the age is 20000 and 40000
    // remain. A wall clock that went backwards counts as age 0, and a spent TTL still waits 1 ms.
    // The deadline itself runs on the monotonic clock.
    const std::uint64_t left = std::max<std::uint64_t>(age >= ttl_ms ? 0 : ttl_ms - age, 1);
    // Woken in time: the loop reads the decision again instead of assuming what it is.
    if (co_await guidance::woken_before(waiter, clock, clock.mono_ms() + left)) continue;
    deadline_passed = true;
    if (!request.peer_transfer) continue;
    const auto verdicts = request.peer_transfer->apply(
        *request.peer_device_id, sm::PeerTransferEvent::consent_tick(static_cast<std::int64_t>(clock.mono_ms())));
    // The table has the last word: without a CardExpired verdict the card stays open and the wait
    // continues with no limit.
    const bool expired = std::any_of(verdicts.begin(), verdicts.end(), [](const sm::PeerTransferVerdict& v) {
      return v.kind == sm::PeerTransferVerdictKind::CardExpired;
    });
    if (expired) {
      log::info(detail_nearby_consent::kTarget, "declining a consent card nobody answered within its TTL",
                {{"peer", request.peer_device_id->substr(0, 16)}});
      co_return false;
    }
  }
}

Status accept_nearby_incoming_body(NearbyConsentRegistry& registry, std::string_view session_id_text,
                                   const std::function<Status()>& download_dir_check) {
  if (download_dir_check) {
    if (auto ok = download_dir_check(); !ok) return ok;
  }
  auto card = registry.find(session_id_text);
  if (!card) return std::unexpected(std::move(card.error()));
  // The card may have been decided since the lookup; accept tests that again under the card's own
  // lock.
  return (*card)->accept(session_id_text);
}

Status reject_nearby_incoming(NearbyConsentRegistry& registry, std::string_view session_id_text) {
  auto card = registry.find(session_id_text);
  if (!card) return std::unexpected(std::move(card.error()));
  (*card)->reject();
  // Rejecting twice succeeds while the card is still registered; after the waiter has removed it,
  // the lookup fails as an unknown session.
  return {};
}

}  // namespace qv::sessions
