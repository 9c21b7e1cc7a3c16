// The sending side of a transfer offer: the offer sealed to the recipient
// account and registered at the account server, its manifest kept as a
// PendingSend until it is answered, the status the sender learns (from the
// server's poll or an answer line) applied and told to the front end, and the
// ends of an offer: declined, expired, cancelled here.
//
// Blocking calls (create, cancel's local part) run on a plain thread; the
// status poll and the cancel's DELETE are tasks on the core runtime that hold
// the session weakly.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.h"
#include "core/services/offers/offer_book.h"
#include "core/services/offers/offer_record.h"
#include "core/services/sessions/session_types/send_file.h"

namespace qv::session {

class CoreSession;

struct CreateOfferRequest {
  std::string to_account;
  std::vector<sessions::SendFile> files;     // never empty; the paths are where post-accept reads
  std::optional<std::string> target_device;  // one device of the recipient, or the whole account
  std::optional<offers::GroupTag> group;
  // Go on with the local lanes when the server lane fails.
  bool allow_serverless = true;
  // Called once with the offer id, before the manifest is stored.
  std::function<void(std::string_view offer_id)> on_offer_id;
  std::optional<std::string> session_hint;  // else a new one
};

// The offer id, or: InvalidArgument "create_transfer_offer: no files";
// NoAccount; InvalidArgument "cannot resolve account key for {}; pin as friend
// first" for an account that is neither this one nor a friend; the key
// store's and the seal's errors; the server lane's error when serverless is
// not allowed. A serverless offer has a local 32-hex id, status "pending"
// and no status poll. Blocks on the one server call.
Result<std::string> create_transfer_offer_core(CoreSession& core, CreateOfferRequest request);

// True for "accepted", "declined", "expired" and "cancelled".
bool is_terminal_offer_status(std::string_view status);

// Tells the front end the offer's status unless it is stale: anything but
// "cancelled" after a cancel here, anything but "accepted" once a device
// accepted, "receiver_unreachable" while a local lane holds the offer.
// True when applied.
bool apply_offer_status(CoreSession& core, std::string_view offer_id, std::string_view status);

// Starts following the offer at the server: at most poll_ticks requests,
// poll_interval_ms apart; then "expired". `last` is the status already applied.
void spawn_offer_status_poll(CoreSession& core, std::string offer_id, std::string last);
void abort_status_poll(CoreSession& core, std::string_view offer_id);

// InvalidArgument "cancel: bad offer id {}" for an empty id or one over 64
// bytes. Otherwise ends the offer here, stops its poll, applies "cancelled"
// and sends one DELETE as a detached task (its failure is only logged).
Status cancel_transfer_offer_core(CoreSession& core, std::string_view offer_id);

// Ends the offer at the account server as well: its status poll stops and
// one DELETE goes out as a detached task (its failure only logged), so that
// the recipient's devices are no longer shown an offer that ended here.
// Nothing is sent without a server client or an identity.
void withdraw_offer_at_server(CoreSession& core, std::string_view offer_id);

// Asks the account server to wake this account's devices for `kind` (the
// clipboard's "clipboard" when a sibling missed a clip on the LAN): one
// detached signed POST, its outcome logged. Without a server or an account,
// a debug line and nothing sent.
void push_wake(CoreSession& core, std::string_view kind);

// The recipient declined: a declined history row when the manifest is held,
// then the offer ends. Nothing once a device accepted.
void offer_declined(CoreSession& core, std::string_view offer_id);
// An offer to one device that nobody accepted: the front end may send the
// files through the mailbox instead (on_transfer_fallback_available).
void offer_expired_fallback(CoreSession& core, std::string_view offer_id);
// Records the end and drops the offer's manifest (and pending_sends.json's entry).
void end_offer(CoreSession& core, std::string_view offer_id, offers::OfferEnd reason);
std::optional<offers::OfferEnd> offer_has_ended(CoreSession& core, std::string_view offer_id);

void record_accept_device(CoreSession& core, std::string_view offer_id, std::string_view device_id);
std::optional<std::string> accept_device_of_offer(CoreSession& core, std::string_view offer_id);
std::optional<std::string> pending_send_to_account(CoreSession& core, std::string_view offer_id);

// Writes pending_sends.json whole from the table; a failed write is logged.
void save_pending_sends(CoreSession& core);

}  // namespace qv::session
