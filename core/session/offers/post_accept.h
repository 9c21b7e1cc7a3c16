// Post-accept sending: once the recipient accepts, the sender delivers the
// offered files by itself. post_accept_begin takes the offer's PendingSend and
// runs a ladder of send attempts on a thread of its own (at most one ladder
// per offer), with the back-offs of OfferTimings between attempts; it ends
// with the files delivered (the offer ends as delivered and its manifest
// goes), a decline (a declined row, no mailbox) or a failure (a failed row
// under the offer id and the mailbox offered to the front end).
//
// Each attempt opens the send to the accepting device of this account over
// the nearby ladder (its LAN rung dials the address the sibling published in
// its LAN candidate) and runs the transfer, whose every block is checked as
// any send's. A friend's offer goes as the live friend send goes (not user
// initiated), to the device that accepted; should that send fall back to an
// account offer, the attempt fails instead, so an offer never begets another.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.h"
#include "core/services/offers/pending_sends.h"
#include "core/session/transfer_history_record.h"

namespace qv::session {

class CoreSession;

// An ended offer is run no more: its parked entry and its frontier go.
void forget_offer_runs(CoreSession& core, std::string_view offer_id);

// Takes out of `files` those the offer's frontier shows delivered whole: an
// earlier run of the offer sent them already.
void drop_delivered_files(CoreSession& core, std::string_view offer_id, std::vector<sessions::SendFile>& files);

// post_accept_begin with both flags off; its result is dropped.
void post_accept_on_accept(CoreSession& core, std::string_view offer_id);

// Success (also for an offer without manifest or one whose ladder already
// ran); InvalidArgument "offer {}: a run for this offer is already in flight".
Status post_accept_begin(CoreSession& core, std::string_view offer_id, bool resume, bool retry);

// Whether the offer may be sent again: InvalidArgument "offer {} was
// declined by the recipient", "offer {} was already delivered", "no pending
// send for offer {}"; else success.
Status check_post_accept_offer(CoreSession& core, std::string_view offer_id);

// The command's retry: check_post_accept_offer's errors; else the ladder
// runs again.
// `resume`: the run resumes the offer parked for its device's return.
Status retry_offer_send(CoreSession& core, std::string_view offer_id, bool resume = false);

// The user's Retry of a failed send's record, when the record is an
// accepted offer's (its row under the offer id, or the row of a session that
// carried it): the offer's ladder runs again, as retry_offer_send runs it
// (with its errors), and the offer id is the answer. None, and nothing done,
// for a record of no offer: that send is retried as any parked send.
Result<std::optional<std::string>> retry_offer_of_record(CoreSession& core, std::string_view record_id);

// The sibling an own-account offer goes to: `target`, else the first other
// device of the roster. InvalidArgument "same-account offer has no other
// roster device to send to" or "same-account offer target {} is not a roster
// device".
Result<std::string> pick_same_account_target(CoreSession& core, const std::optional<std::string>& target);

// The offer's history row (id = offer id): declined by `declined_by` when
// set, else failed with `error`, else completed.
void record_offer_history(CoreSession& core, std::string_view offer_id, const offers::PendingSend& pending,
                          std::optional<StatusSide> declined_by, const std::optional<QvError>& error);

// The offer was delivered: rows under the offer id that are not completed go,
// and the offer ends as delivered.
void finish_offer_history(CoreSession& core, std::string_view offer_id);

}  // namespace qv::session
