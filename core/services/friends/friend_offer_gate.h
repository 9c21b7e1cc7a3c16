// Whether an incoming offer from another account may be taken without asking:
// the sender is a friend with auto-accept on, the friend graph is fresh, and
// whether this very transfer was already accepted here. Pure; the session's
// form (core/session/friends/friend_offer_gate_session.h) reads the stores.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/services/friends/friend_timings.h"
#include "core/services/friends/synced_contact.h"

namespace qv::friends {

struct FriendOfferGate {
  bool applied = false;  // the caller asked for an evaluation
  bool evaluated = false;
  bool friend_auto_accept = false;
  bool graph_fresh = false;
  bool transfer_accepted = false;
  friend bool operator==(const FriendOfferGate&, const FriendOfferGate&) = default;
};

// The accepted-transfer key: the account, one space, the transfer id; none
// for an empty account or a transfer id that is not 32 lower-case hex characters.
std::optional<std::string> offer_accept_key(std::string_view account, std::string_view transfer_id);

struct OfferGateInputs {
  std::optional<SyncedContact> sender;     // synced_contact_of the sender
  std::int64_t last_reconcile_secs = 0;    // 0: never
  std::int64_t now_secs = 0;
  // When the transfer was accepted here (ms since the epoch); nullopt: no
  // transfer id was given, or it was never accepted.
  std::optional<std::uint64_t> accepted_at_ms;
  std::uint64_t now_ms = 0;
};

// For an evaluation asked for with an account given; a clock gone back counts
// as fresh.
FriendOfferGate evaluate_offer_gate(const OfferGateInputs& in, const FriendTimings& timings);

}  // namespace qv::friends
