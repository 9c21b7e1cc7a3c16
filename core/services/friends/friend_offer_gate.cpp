/*
 * Turns a sender's contact, clock readings and an acceptance time, all passed in by the caller,
 * into independent yes-or-no flags, and builds the key under which an accepted transfer is known.
 */
#include "core/services/friends/friend_offer_gate.h"

#include <algorithm>

#include "core/domain/saturating.h"

namespace qv::friends {

std::optional<std::string> offer_accept_key(std::string_view account, std::string_view transfer_id) {
  const auto lower_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (account.empty() || transfer_id.size() != 32 || !std::ranges::all_of(transfer_id, lower_hex)) return std::nullopt;
  std::string key(account);
  key += ' ';
  key += transfer_id;
  return key;
}

FriendOfferGate evaluate_offer_gate(const OfferGateInputs& in, const FriendTimings& timings) {
  FriendOfferGate g{.applied = true, .evaluated = true};
  g.friend_auto_accept = in.sender && in.sender->level == ContactLevel::Friend && in.sender->auto_accept;
  // A last reconcile of 0 fails the first test, however small now_secs is.
  g.graph_fresh =
      in.last_reconcile_secs >= 1 && sub_saturating(in.now_secs, in.last_reconcile_secs) <= timings.graph_fresh_for.count();
  if (in.accepted_at_ms) {
    // The difference is unsigned and would wrap for an acceptance ahead of now_ms, so that case is
    // given age 0 and passes.
    const std::uint64_t age = in.now_ms > *in.accepted_at_ms ? in.now_ms - *in.accepted_at_ms : 0;
    g.transfer_accepted = age <= static_cast<std::uint64_t>(timings.transfer_accepted_for.count());
  }
  return g;
}

}  // namespace qv::friends
