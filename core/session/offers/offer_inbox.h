// The receiving side of a transfer offer: every offer addressed to this
// account arrives here, whatever carried it (the presence ping's pending
// offers, a transfer-offer line). The inbox drops what it already showed or
// answered, opens the account seal, keeps what the answer needs (sender
// device and account, transfer id), tells the front end once
// (on_incoming_offer) and gives the prompt a time-to-live; a friend with
// auto-accept on is answered by itself. respond_to_offer records and sends
// the answer; dismiss_or_reprompt_offer retracts a prompt.
//
// Thread-safe; respond_to_offer blocks on the server leg, so it runs on a
// plain thread, never on a runtime worker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/services/offers/offer_seal.h"

namespace qv::session {

class CoreSession;

struct PendingOfferItem {
  std::string offer_id;
  std::string from_account;
  crypto::Bytes sealed;
  std::int64_t total_size = 0;  // a negative size reads as 0
};

// This device's side of the offers' seal and its device id, read once from
// the key store for a batch of offers (a ping's answer).
struct InboxKeys {
  offers::OfferOpener opener;
  std::string self_device;
};
// None while the key store is locked or holds no identity.
std::optional<InboxKeys> inbox_keys(CoreSession& core);

// Surfaces the offer at most once (see above). `check_target_device`: an
// offer for another device of this account is not surfaced here (and not
// marked seen); `look_up_names`: the sender's names are looked up and the
// friend gate applied. Every outcome is logged or silent.
// `keys`: inbox_keys of the batch; null: read for this offer.
void open_sealed_offers(CoreSession& core, const PendingOfferItem& item, bool check_target_device, bool look_up_names,
                        const InboxKeys* keys = nullptr);

bool is_offer_answered(CoreSession& core, std::string_view offer_id);

// Accept or decline on this device; with a destination other than this
// device, a redirect: the offer's retained line goes to that sibling as a
// delegated offer (bounded by OfferTimings::redirect_timeout_ms), which
// answers the server itself. The key store's error; for an accept the
// download folder's write check; the server leg's error (Transport "offer
// respond timed out" past OfferTimings::respond_timeout_ms) when the answer
// reached the sender by no other lane, the answer then undone (the user may
// answer again, and the sender's session asks for consent). A second answer
// is success and sends nothing.
Status respond_to_offer(CoreSession& core, std::string_view offer_id, bool accept,
                        const std::optional<std::string>& destination = std::nullopt);

// When the transfer (the offer's session hint) of `account` was accepted
// here within the last 600 s, in Unix ms; what lets its session skip consent.
std::optional<std::uint64_t> offer_transfer_accepted_at(CoreSession& core, std::string_view accept_key);
// Whether an offer of `account` was accepted here within the last 120 s.
bool offer_account_recently_accepted(CoreSession& core, std::string_view account);

// Retracts a surfaced prompt (reason "expired", "cancelled" or "settled");
// an expired one may surface again on its next arrival, three times at most.
void dismiss_or_reprompt_offer(CoreSession& core, std::string_view offer_id, std::string_view reason);

// The dismissal reason of the signalling server's offer_settled notice:
// "cancelled" for "cancelled" or "canceled", "expired" for "expired",
// "settled" for any other status.
std::string_view offer_settled_reason(std::string_view status);

// Writes answered_offers.json whole; a failed write is logged.
void save_answered_offers(CoreSession& core);

}  // namespace qv::session
