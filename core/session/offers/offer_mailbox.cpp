/*
 * Sends the files of a pending offer through the server mailbox, after waiting for any running
 * ladder of that offer to let go of its run guard. With the guard held, it checks how the offer
 * ended, copies the pending send, strips what was already delivered and picks a road by comparing
 * the recipient account with the signed-in one. Another account gets one batch, the same account
 * one item per file. Only a full success closes the offer's history and withdraws it at the
 * server.
 */
#include "core/session/offers/offer_mailbox.h"

#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/domain/crypto/hex.h"
#include "core/obs/log.h"
#include "core/services/groups/group_sends.h"
#include "core/services/offers/offer_book.h"
#include "core/services/offers/pending_sends.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/services/sessions/session_types/send_listener.h"
#include "core/session/core_session.h"
#include "core/session/friends/friend_mailbox_send.h"
#include "core/session/mailbox/mailbox_session.h"
#include "core/session/offers/offer_outbox.h"
#include "core/session/offers/offer_support_internal.h"
#include "core/session/offers/post_accept.h"
#include "core/session/parked_sends.h"
#include "core/session/server_signal/signal_session.h"
#include "core/session/transfer_history.h"

namespace qv::session {
namespace offer_mailbox_detail {

using namespace offer_support;

constexpr auto kRunGuardRetry = std::chrono::milliseconds(50);

// Holds the offer's run guard, so that no ladder of the offer sends while
// the mailbox does.
class OfferRunHold {
 public:
  OfferRunHold(CoreSession& core, std::string_view offer_id) : core_(core), offer_id_(offer_id) {
    // insert reports false while another run has this id in the set, so the loop ends only when
    // this object itself added it. There is no time limit, and a thread that already holds the
    // same offer would wait here forever.
    while (!offer_book(core_).runs.with([&](std::set<std::string>& r) { return r.insert(offer_id_).second; })) {
      // The sleep is outside the set's with call, so the current holder can reach the set to erase
      // its id.
      std::this_thread::sleep_for(kRunGuardRetry);
    }
  }
  ~OfferRunHold() {
    offer_book(core_).runs.with([&](std::set<std::string>& r) { r.erase(offer_id_); });
  }
  OfferRunHold(const OfferRunHold&) = delete;
  OfferRunHold& operator=(const OfferRunHold&) = delete;

 private:
  CoreSession& core_;
  std::string offer_id_;
};

// Hands out a shared copy, which keeps the listener alive through a long send even if the slot is
// changed meanwhile. It may be null, so callers test it before use.
std::shared_ptr<sessions::SendListener> auto_send_listener(CoreSession& core) {
  return core.auto_send_listener_slot().with([](const std::shared_ptr<sessions::SendListener>& l) { return l; });
}

// An own device's files, one mailbox item each, with one history row for
// the whole send.
Status send_to_own_device(CoreSession& core, std::string_view offer_id, const offers::PendingSend& pending,
                          const std::string& device) {
  auto listener = auto_send_listener(core);
  mark_ws_activity(core);
  SendHistoryArgs history;
  history.transfer_id = std::string(offer_id);
  history.peer_device_id = device;
  history.peer_account_id = pending.to_account;
  history.path_class = "mailbox";
  // Whole seconds, rounded down: 12,900 ms is stored as 12.
  history.started_at = static_cast<std::int64_t>(core.clock().unix_ms() / 1000);
  // The row lists each file before the first is sent. If the second of three fails, it shows three
  // files, files_done 1 and that error, and the third is never tried.
  for (const auto& f : pending.files) history.files.emplace_back(f.meta.file_name, f.meta.size);
  Status outcome;
  for (const auto& f : pending.files) {
    auto sent = mailbox_send_files(core, device, f.path, f.meta.file_name, "application/octet-stream");
    if (!sent) {
      outcome = std::unexpected(sent.error());
      if (listener) listener->on_session_failed(std::string(offer_id), sent.error());
      break;
    }
    ++history.files_done;
    if (listener) listener->on_file_completed(std::string(offer_id), crypto::hex_lower(f.meta.file_id));
  }
  if (!outcome) history.error = outcome.error();
  // Reached on success and on failure alike, so a stopped send leaves its row too.
  record_send_history(core, history);
  return outcome;
}

}  // namespace offer_mailbox_detail

using namespace offer_mailbox_detail;

Status send_offer_files_via_mailbox_core(CoreSession& core, std::string_view offer_id) {
  // Taken before the offer's state is read: a ladder may finish or change the offer during the
  // wait, and the checks below must see the result.
  const OfferRunHold hold(core, offer_id);
  const auto ended = offer_has_ended(core, offer_id);
  if (ended == offers::OfferEnd::Delivered) return {};
  if (ended == offers::OfferEnd::Declined) {
    return fail(ErrorKind::InvalidArgument, fmt::format("offer {} was declined by the recipient", offer_id));
  }
  // The found pointer belongs to the table, so the entry is copied out inside the call and the
  // slow sends work on the copy.
  auto pending = core.offers().pending.with([&](const offers::PendingSends& t) -> std::optional<offers::PendingSend> {
    const auto* p = offers::find_pending_send(t, offer_id);
    return p ? std::optional<offers::PendingSend>(*p) : std::nullopt;
  });
  if (!pending) return fail(ErrorKind::InvalidArgument, fmt::format("no pending send for offer {}", offer_id));
  if (auto services = sessions::session_services(core); services && services->send_core().parked) {
    services->send_core().parked->drop_offer(offer_id);
  }

  // What a ladder already delivered whole is not sent again.
  const offers::PendingSend whole = *pending;
  // Shortens only the local list. The untouched copy above lets the history row name the full set
  // when nothing is left to send.
  drop_delivered_files(core, offer_id, pending->files);
  if (pending->files.empty()) {
    record_offer_history(core, offer_id, whole, std::nullopt, std::nullopt);
    finish_offer_history(core, offer_id);
    return {};
  }
  // The device that accepted wins over the one the offer was aimed at; target can still be empty
  // if neither is known.
  std::optional<std::string> target = accept_device_of_offer(core, offer_id);
  if (!target) target = pending->target_device;

  const auto own = core.identity().current_account_id();
  Status sent;
  // With no current account the first test already holds, so own is not dereferenced and the
  // friend road is taken.
  if (!own || own->text() != pending->to_account) {
    // Must stay after drop_delivered_files, which needs the frontier to tell what was delivered.
    offer_book(core).frontier.with([&](offers::OfferFrontier& frontier) { frontier.erase(offer_id); });
    auto listener = auto_send_listener(core);
    mark_ws_activity(core);
    sent = friends::send_to_friend_via_mailbox_core(core, pending->to_account, pending->files, std::move(listener), {},
                                                     target);
    if (sent) groups::note_group_send_event(core, offer_id, sm::GroupMemberState::Queued);
  } else {
    auto device = pick_same_account_target(core, target);
    if (!device) return std::unexpected(std::move(device.error()));
    sent = send_to_own_device(core, offer_id, *pending, *device);
  }
  if (!sent) {
    log::warn(kOfferLog, "offer mailbox send failed",
              {{"offer_id", id_head(offer_id, 8)}, {"error", format_qv_error(sent.error())}});
    // Leaves the offer open, so the user can ask again.
    return sent;
  }
  finish_offer_history(core, offer_id);
  // The files are in the mailbox: the offer must not go on prompting the
  // recipient, whose accept would wait for a send that never comes.
  withdraw_offer_at_server(core, offer_id);
  return {};
}

}  // namespace qv::session
