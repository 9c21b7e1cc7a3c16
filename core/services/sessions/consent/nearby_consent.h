// Receive consent: the card a receiving device shows when a session from a
// device outside its account needs the user's yes, the registry of open
// cards, the wait for the answer and the accept and reject that end it.
//
// The registry holds at most 256 cards, and at most 8 undecided ones of one
// claimant, so one peer cannot fill it (nor bring the main window forward
// more than 8 times); the bounds are the core's SessionTimeouts. A card's copy of the session's key material is wiped
// whenever its wait ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/domain/named_mutex.h"
#include "core/platform/wait_clock.h"
#include "core/services/sessions/guidance/guidance_registry.h"
#include "core/services/sessions/session_types/receive_listeners.h"
#include "core/services/sessions/timeouts/session_timeouts.h"

namespace qv::sm {
class PeerTransferTable;
}

namespace qv::sessions {

using ConsentSessionId = crypto::ByteArray<16>;

enum class ConsentDecision : std::uint8_t { Awaiting = 0, Accepted = 1, Rejected = 2 };
// "Awaiting", "Accepted", "Rejected".
std::string_view consent_decision_name(ConsentDecision d);

class ConsentCard {
 public:
  ConsentCard(std::string claimant, ConsentSessionId session_id, crypto::ByteView key_material,
              std::uint64_t created_at_ms);

  const std::string& claimant() const { return claimant_; }
  const ConsentSessionId& session_id() const { return session_id_; }
  std::uint64_t created_at_ms() const { return created_at_ms_; }

  ConsentDecision decision() const;
  // Accept: only from Awaiting; NotAwaitingConsent naming the id and the
  // decision otherwise. Wakes the waiter.
  Status accept(std::string_view session_id_text);
  // Rejected whatever the card held; wakes the waiter.
  void reject();
  NegotiationWake::Waiter waiter() const { return wake_.waiter(); }
  // The key material, zeroed once the wait has ended.
  bool key_material_is_zero() const;
  void wipe_key_material();

 private:
  std::string claimant_;
  ConsentSessionId session_id_;
  std::uint64_t created_at_ms_;
  NamedMutex<ConsentDecision> decision_{"consent decision lock", ConsentDecision::Awaiting};
  NamedMutex<crypto::SecretBytes> key_material_{"consent key lock"};
  mutable NegotiationWake wake_;
};

class NearbyConsentRegistry {
 public:
  // consent_cap, consent_per_claimant and consent_evict_age of `bounds`.
  explicit NearbyConsentRegistry(const SessionTimeouts& bounds = {});

  // Registers a new card under (claimant, session id), replacing one there.
  // Under pressure (the cap or more) decided cards go first, then those
  // evict-age old or older (rejected, their waiters woken). Protocol "too
  // many in-flight Nearby consent sessions (receiver bound)" when the cap is
  // still reached, or when the claimant already has its share of undecided
  // cards.
  Result<std::shared_ptr<ConsentCard>> raise(std::string claimant, ConsentSessionId session_id,
                                             crypto::ByteView key_material, std::uint64_t now_ms);
  // Removes exactly this card (a newer card under its key stays).
  void remove(const ConsentCard& card);
  // The one card of that session: Protocol "unknown nearby session {}" for
  // text that is not 32 hex digits or no card; "nearby session {} is claimed
  // by more than one peer" for two claimants.
  Result<std::shared_ptr<ConsentCard>> find(std::string_view session_id_text) const;
  std::size_t size() const;

 private:
  using Key = std::pair<std::string, ConsentSessionId>;
  using KeyView = std::pair<std::string_view, ConsentSessionId>;
  // Claimant, then session id, both as bytes; looks up by a view of the
  // claimant, so no lookup copies it.
  struct KeyLess {
    using is_transparent = void;
    template <class L, class R>
    bool operator()(const L& l, const R& r) const noexcept {
      return less(l.first, l.second, r.first, r.second);
    }
    static bool less(std::string_view lc, const ConsentSessionId& ls, std::string_view rc,
                     const ConsentSessionId& rs) noexcept;
  };
  using ByKey = std::map<Key, std::shared_ptr<ConsentCard>, KeyLess>;
  // Session ids are random, so their first and last eight bytes hash them.
  struct SessionIdHash {
    std::size_t operator()(const ConsentSessionId& id) const noexcept;
  };
  // The cards by (claimant, session id), and where each card sits there by
  // its session id, so a raise reads one claimant's cards and an answer goes
  // straight to its card (map positions stay put while others come and go).
  struct Cards {
    ByKey by_key;
    std::unordered_multimap<ConsentSessionId, ByKey::iterator, SessionIdHash> by_session;
    void erase(ByKey::iterator it);
  };
  std::size_t cap_;
  std::size_t per_claimant_;
  std::uint64_t evict_age_ms_;
  NamedMutex<Cards> cards_{"nearby consents lock"};
};

struct ConsentRequest {
  NearbyConsentRegistry* registry = nullptr;
  std::shared_ptr<IncomingNearbyListener> listener;  // may be null: nobody is shown the card
  IncomingNearbySession session;
  // What the sender announced, shown on the card (names, sizes, count).
  std::vector<transfer::FileMeta> files;
  std::string claimant;
  ConsentSessionId session_id{};
  crypto::ByteArray<32> key_material{};
  bool quick_share = false;
  std::optional<std::string> peer_device_id;  // none: the card never expires
  std::shared_ptr<sm::PeerTransferTable> peer_transfer;  // may be null
  const WaitClock* clock = &system_wait_clock();
  std::chrono::milliseconds ttl = SessionTimeouts{}.consent_ttl;
};

// Raises the card, shows it, and waits for the user: true when accepted. A
// card nobody answered within its TTL is declined once the peer-transfer
// table closes the peer's session row; otherwise the wait goes on.
boost::asio::awaitable<Result<bool>> consent_decide(ConsentRequest request);

// accept_nearby_incoming's core side: the download folder's write check
// first (its error leaves the card open), then the card.
Status accept_nearby_incoming_body(NearbyConsentRegistry& registry, std::string_view session_id_text,
                                   const std::function<Status()>& download_dir_check);
// reject_incoming's core side: the card becomes Rejected whatever it held.
Status reject_nearby_incoming(NearbyConsentRegistry& registry, std::string_view session_id_text);

}  // namespace qv::sessions
