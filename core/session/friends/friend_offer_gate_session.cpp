/*
 * Gathers what the offer gate needs from the session (the sender's contact, the last reconcile
 * time, the clock and an earlier acceptance) and leaves the decision to evaluate_offer_gate.
 */
#include "core/session/friends/friend_offer_gate_session.h"

#include "core/session/core_session.h"

namespace qv::friends {

FriendOfferGate friend_offer_gate(session::CoreSession& core, std::optional<std::string_view> account, bool evaluate,
                                  std::optional<std::string_view> transfer_id, const AcceptedTransferLookup& accepted_at) {
  if (!account || !evaluate) return FriendOfferGate{.applied = evaluate};
  OfferGateInputs in;
  in.sender = core.friends().contacts.with([&](const ContactStore& s) { return synced_contact_of(s.fields, *account); });
  in.last_reconcile_secs = core.account_live_times().last_friend_reconcile_secs.load();
  // One clock reading feeds both units so they cannot disagree: 1999 ms becomes second 1.
  const std::uint64_t now_ms = core.clock().unix_ms();
  in.now_secs = static_cast<std::int64_t>(now_ms / 1000);
  in.now_ms = now_ms;
  // Without a transfer id, a lookup or a usable accept key, accepted_at_ms keeps its default. The
  // contact store lock is already released when the lookup runs.
  if (transfer_id && accepted_at) {
    if (auto key = offer_accept_key(*account, *transfer_id)) in.accepted_at_ms = accepted_at(*key);
  }
  return evaluate_offer_gate(in, core.friend_timings());
}

}  // namespace qv::friends
