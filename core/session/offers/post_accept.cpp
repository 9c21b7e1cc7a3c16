/*
 * Sends the files of an accepted offer in the background and settles the offer's records.
 * post_accept_begin claims the offer in the offer book, moves its job to a plain thread and
 * returns; there run_ladder makes one attempt after another, each on a further worker that
 * supervised_attempt watches, with backoffs between. Success ends in finish_offer_history, a last
 * failure in failed_ladder, which writes the row and may park the offer or announce the mailbox
 * fall-back. A Retry joins the same path once check_post_accept_offer lets it through. The threads
 * meet in the offer book's locked fields, and the waiting ones hold the core only weakly.
 */
#include "core/session/offers/post_accept.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/platform/runtime/plain_thread.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/platform/wait_clock.h"
#include "core/platform/watch.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include "core/services/nearby/nearby_host.h"
#include "core/services/nearby/send/own_device_send.h"
#include "core/services/offers/offer_book.h"
#include "core/services/sessions/core_road/core_send_road.h"
#include "core/services/sessions/session_types/send_listener.h"
#include "core/session/core_session.h"
#include "core/services/groups/group_sends.h"
#include "core/session/keyed_locks/keyed_lock.h"
#include "core/session/parked_sends.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/session/friends/friend_live_send.h"
#include "core/session/friends/friend_rows.h"
#include "core/session/log_targets.h"
#include "core/session/offers/offer_support_internal.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/session/offers/offer_outbox.h"
#include "core/session/offers/offer_send_listener_internal.h"
#include "core/session/offers/post_accept_attempt.h"
#include "core/services/sessions/control/transfer_control.h"
#include "core/services/sessions/handles/send_registry.h"
#include "core/session/server_signal/signal_session.h"
#include "core/session/transfer_history.h"

namespace qv::session {
namespace post_accept_detail {

using namespace offer_support;

// A decline and a missing consent are told apart by the error's text alone, since both share
// ErrorKind::Transport with ordinary failures. Wording changed where the error is made must change
// here too, or the ladder would retry them like a lost connection.
constexpr std::string_view kDeclinedHead = "the transfer was declined: ";
constexpr std::string_view kNoInternetConsent = "no consent to send over the internet for this transfer";

// The text after the head must be exactly a side's name: "the transfer was declined: Peer" gives
// StatusSide::Peer, while "the transfer was declined: Peer." gives none and counts as a plain
// failure.
std::optional<StatusSide> declined_side(const QvError& e) {
  if (e.kind != ErrorKind::Transport || !e.text.starts_with(kDeclinedHead)) return std::nullopt;
  const std::string_view side = std::string_view(e.text).substr(kDeclinedHead.size());
  if (side == "Local") return StatusSide::Local;
  if (side == "Peer") return StatusSide::Peer;
  return std::nullopt;
}

bool no_internet_consent(const QvError& e) { return e.kind == ErrorKind::Transport && e.text == kNoInternetConsent; }


// A friend's accepted offer goes as the live friend send goes, to the device
// that accepted; the account offer that send falls back to is this offer
// itself, so making another would only go round in offers: that fall-back
// is a failed attempt, and the ladder goes on (retry, then the mailbox).
Status friend_offer_send(CoreSession& core, const offers::OfferSendJob& job,
                         const std::shared_ptr<sessions::SendListener>& listener,
                         const std::shared_ptr<PostAcceptAttempt>& attempt) {
  friends::FriendSendRequest request;
  request.account = job.to_account;
  request.files = job.files;
  request.listener = listener;
  request.target_device = job.target_device;
  request.user_initiated = false;
  // A new random id for each attempt, so a retry never reuses the session id of the attempt before
  // it; what ties the attempts together is the session hint.
  request.session_id = crypto::random_array<16>();
  request.session_hint = job.session_hint;
  request.attempt = attempt;
  auto sent = friends::send_to_friend_core(core, std::move(request));
  if (!sent) return std::unexpected(std::move(sent.error()));
  // A value inside the successful result is the id of a new offer that was made instead of a send.
  // It is turned into an error because returning success here would let the ladder record the
  // files as delivered.
  if (*sent) {
    return fail(ErrorKind::Transport,
                fmt::format("friend send: the accepted offer fell back to a new offer {}, not a send", **sent));
  }
  return {};
}

// The real attempt: a friend's offer by the friend send; an own one to the
// accepting sibling over the nearby ladder, then the transfer itself on the
// session it opened.
Status lane_heal_send(CoreSession& core, const offers::OfferSendJob& job,
                      const std::shared_ptr<sessions::SendListener>& listener,
                      const std::shared_ptr<PostAcceptAttempt>& attempt) {
  auto own = core.identity().current_account_id();
  if (!own) return fail(ErrorKind::NoAccount);
  if (job.to_account != own->text()) return friend_offer_send(core, job, listener, attempt);
  // The target is picked anew on each attempt, so a device that left the roster during a backoff
  // fails here, before anything is dialled.
  auto peer = pick_same_account_target(core, job.target_device);
  if (!peer) return std::unexpected(std::move(peer.error()));
  auto self = core.shared_from_this();
  auto host = nearby::core_nearby_host(self);
  nearby::OwnDeviceSend send;
  send.peer = *peer;
  send.files = job.files;
  send.listener = listener;
  auto handle = nearby::run_nearby_send_ladder(host, std::move(send));
  if (!handle) return std::unexpected(std::move(handle.error()));
  // Marked before the session starts, so the supervisor, which looks at the attempt's phase, sees
  // an attempt past Started from here on and gives it until the ceiling instead of one silent
  // slice. If start_session refuses, the transfer is not begun.
  attempt->mark_reached_data();
  if (Status registered = attempt->start_session(handle->session_id_text()); !registered) return registered;
  // Tells the front end now instead of at the first progress call; later calls to started do
  // nothing. The cast yields null for another kind of listener, and then nobody is told at this
  // point.
  if (auto* offer_listener = dynamic_cast<OfferSendListener*>(listener.get())) offer_listener->started(handle->session_id_text());
  sessions::CoreTransferRequest request;
  request.manifest = job.files;
  request.peer_account_id = own->text();
  return sessions::start_core_transfer(core, *handle, std::move(request));
}

Status run_attempt(CoreSession& core, const offers::OfferSendJob& job,
                   const std::shared_ptr<sessions::SendListener>& listener,
                   const std::shared_ptr<PostAcceptAttempt>& attempt) {
  // The seam is copied out under its lock and called after the lock is released, so a long send
  // does not block others that read the field. A seam is not given the attempt, so its progress
  // shows only through the listener.
  auto seam = offer_book(core).send_attempt.with([](const offers::OfferSendAttempt& a) { return a; });
  return seam ? seam(core, job, listener) : lane_heal_send(core, job, listener, attempt);
}

// A failed attempt ends for good: a session it opened may have delivered, so
// it is cancelled and the ladder retries no more.
// `under_way`: the supervisor gave up an attempt that was carrying data.
void end_failed_attempt(CoreSession& core, const offers::OfferSendJob& job, PostAcceptAttempt& attempt, bool under_way,
                        bool& futile) {
  // No session id and no data under way means that nothing can have arrived, so `futile` stays as
  // it was and the ladder may try again.
  const auto session_id = attempt.abandon();
  if (!session_id && !under_way) return;
  // The session may already have left the registry, or the services may be gone; then there is
  // nothing to cancel, but the attempt still counts as futile below.
  if (auto services = sessions::session_services(core)) {
    auto session = session_id ? services->send_core().send_sessions->find(*session_id) : nullptr;
    if (session && core.runtime()) {
      (void)sessions::cancel_send_session(*core.runtime(), *session, false);
    }
  }
  futile = true;
  log::warn(kOfferLog, "post_accept: the abandoned attempt had reached data \xe2\x80\x94 no retry (it may have delivered)",
            {{"offer_id", id_head(job.offer_id, 8)}});
}

// One attempt on a worker thread of its own, supervised: waited for in
// slices of the attempt time-out on the core's clock; a slice without
// activity abandons an attempt that has no session yet, and one whose
// session is open is abandoned past the ceiling. `futile`: the abandoned
// attempt had a session, which may have delivered.
Status supervised_attempt(const std::weak_ptr<CoreSession>& weak, const offers::OfferSendJob& job,
                          const std::shared_ptr<OfferSendListener>& listener, const offers::OfferTimings& timings,
                          bool& futile) {
  std::shared_ptr<SafeRuntime> runtime;
  const WaitClock* clock = nullptr;
  if (auto core = weak.lock()) {
    runtime = core->runtime();
    clock = &offer_wait_clock(*core);
  }
  if (!runtime) return fail(ErrorKind::Cancelled, "core is closed");
  auto outcome = std::make_shared<WorkerOutcome>();
  // Subscribed before the worker starts, so that a worker finishing at once is still noticed by
  // the first wait.
  auto seen = outcome->done.subscribe();
  auto attempt = std::make_shared<PostAcceptAttempt>();
  // The worker owns copies of the job and shares the outcome and the attempt, because it may run
  // on after this function has given up and returned. A result that comes after that is read by no
  // one.
  auto worker = PlainThread::try_start("", [weak, job, listener, outcome, attempt] {
    Status s = fail(ErrorKind::Cancelled, "core is closed");
    if (auto core = weak.lock()) s = run_attempt(*core, job, listener, attempt);
    outcome->finish(std::move(s));
  });
  if (!worker) return std::unexpected(std::move(worker.error()));
  // `abandoned_under_way`: given up while it was carrying data.
  const auto ended = [&](Status s, bool abandoned_under_way) {
    // Failures reported by the worker itself pass through here as well as abandoned ones: an
    // attempt that failed after opening a session must not be repeated either.
    if (!s) {
      if (auto core = weak.lock()) end_failed_attempt(*core, job, *attempt, abandoned_under_way, futile);
    }
    return s;
  };
  worker->detach();
  const std::uint64_t started_ms = clock->mono_ms();
  bool under_way = false;
  for (;;) {
    // Read before the wait, so that bytes sent at any moment of the slice make the count differ
    // afterwards.
    const std::uint64_t before = listener->activity();
    const std::uint64_t deadline = clock->mono_ms() + timings.attempt_timeout_ms;
    wait_for_worker(*runtime, seen, *clock, deadline);
    // The result is looked at before the clock, so a worker that finishes just as the slice runs
    // out counts as finished, not as abandoned.
    if (auto r = outcome->taken()) return ended(std::move(*r), false);
    // A slice with activity starts the next one without a look at the ceiling; the ceiling
    // therefore ends only an attempt that has also been silent for a whole slice.
    if (listener->activity() != before) continue;
    // Once true it stays true for this attempt, so the later slices are measured against the
    // ceiling alone.
    under_way = under_way || attempt->phase() != AttemptPhase::Started || listener->session_open();
    // The second taken off lets a slice that ends right at the ceiling count as over it. With
    // slices of 20'000 ms and a ceiling of 60'000 ms, the third silent slice ends at about 60'000,
    // which is more than 59'000, so the attempt stops there; compared with 60'000 itself it could
    // go on for a fourth slice.
    const bool over_ceiling = clock->mono_ms() - started_ms > timings.attempt_ceiling_ms - 1'000;
    if (under_way && !over_ceiling) continue;
    log::warn(kOfferLog, "post_accept: attempt abandoned",
              {{"timeout_s", timings.attempt_timeout_ms / 1000},
               {"ceiling_s", timings.attempt_ceiling_ms / 1000},
               {"over_ceiling", over_ceiling}});
    // Both texts are Transport errors that match neither a decline nor a missing consent, so
    // whether the ladder retries is decided by `futile` alone, which `ended` sets when the attempt
    // was under way or had a session.
    return ended(over_ceiling ? fail(ErrorKind::Transport, fmt::format("post-accept send attempt timed out after the {}s absolute ceiling",
                                                                        timings.attempt_ceiling_ms / 1000))
                              : fail(ErrorKind::Transport, fmt::format("post-accept send attempt timed out after {}s with no progress",
                                                                        timings.attempt_timeout_ms / 1000)),
                 under_way);
  }
}

// Sleeps `ms` on the core's clock from this plain thread; false when the
// core went meanwhile.
bool backoff_sleep(const std::weak_ptr<CoreSession>& weak, std::uint64_t ms) {
  // The strong reference is dropped before the sleep, so a waiting ladder does not keep a closing
  // core alive; the runtime is held by itself because the sleep runs on it.
  std::shared_ptr<SafeRuntime> runtime;
  const WaitClock* clock = nullptr;
  if (auto core = weak.lock()) {
    runtime = core->runtime();
    clock = dynamic_cast<const WaitClock*>(&core->clock());
    if (!clock) clock = &system_wait_clock();
  }
  if (!runtime) return false;
  (void)runtime->block_on(clock->sleep_until(clock->mono_ms() + ms));
  return !weak.expired();
}

// All that a ladder needs, copied at the start so that its thread reads nothing from the caller.
// `job` is what the attempts send, `pending` feeds the history row and the mailbox call, and
// `timings` is a snapshot: a change in the book applies to the next run. `resume` only marks the
// transfer's keyed lock, while `retry` means that a person asked for this run, which rules out the
// mailbox fall-back.
struct LadderRequest {
  std::weak_ptr<CoreSession> core;
  offers::OfferSendJob job;
  offers::PendingSend pending;
  offers::OfferTimings timings;
  bool resume = false;
  bool retry = false;
};

// Null when the core has no session services; the callers then skip parking.
std::shared_ptr<ParkedSends> parked_sends_of(CoreSession& core) {
  auto services = sessions::session_services(core);
  return services ? services->send_core().parked : nullptr;
}

// Recognised by its exact text, as a decline is. A send that was cancelled on purpose must not
// start again by itself when the device returns, so failed_ladder does not park it.
bool send_cancelled_by_user(const QvError& e) { return e.text == "send session cancelled"; }

// A same-account offer that failed waits for its device's return, unless it
// ended meanwhile or has no device of the roster left to go to.
void park_failed_offer(CoreSession& core, const LadderRequest& req) {
  if (offer_has_ended(core, req.job.offer_id)) return;
  auto own = core.identity().current_account_id();
  if (!own || own->text() != req.job.to_account) return;
  // An offer with no named device is parked for the first other device of the roster, the same
  // choice that an attempt would make.
  auto target = pick_same_account_target(core, req.job.target_device);
  auto parked = parked_sends_of(core);
  if (!target || !parked) return;
  ParkedSendRecord record;
  record.peer_device_id = *target;
  record.offer_id = req.job.offer_id;
  record.parked_at_ms = offer_now_ms(core);
  record.own_or_paired = true;
  record.resumable = true;
  parked->park_offer_session(std::move(record));
}

// Frees the offer for another run. Callers do this after the history and the parked entry are
// settled, since a Retry can claim the offer as soon as the id is gone.
void release_run(CoreSession& core, std::string_view offer_id) {
  offer_book(core).runs.with([&](std::set<std::string>& r) { r.erase(std::string(offer_id)); });
}

// A ladder whose sessions failed has their rows already: the person sent
// one transfer, so the last session's row (with its device, its bytes and
// its Retry, which runs the offer again) is its one record. The rows of the
// offer's earlier sessions, of this run or an earlier one, and an earlier
// run's row under the offer id go; none is written beside it.
void keep_last_session_row(CoreSession& core, std::string_view offer_id, const std::string& last) {
  auto recorded = offer_book(core).session_rows.with([&](const CappedOrderedMap<std::vector<std::string>>& m) {
    const auto* held = m.find(offer_id);
    return held ? *held : std::vector<std::string>{};
  });
  // With sessions s1, s2 and s3 recorded and s3 the last, the set becomes s1, s2 and the offer id:
  // their failed rows go and the row of s3 stays. Rows in another state are left alone even when
  // their id matches.
  std::set<std::string, std::less<>> earlier(recorded.begin(), recorded.end());
  earlier.erase(last);
  earlier.insert(std::string(offer_id));
  auto dropped = change_transfer_history(core, [&](std::vector<TransferHistoryRecord>& rows) {
    return std::erase_if(rows, [&](const TransferHistoryRecord& r) {
             return earlier.contains(r.id) && r.status.kind == TransferStatus::Kind::Failed;
           }) > 0;
  });
  if (!dropped) log::warn("qv::svc::transfer_history", "forget offer history row failed", {{"error", dropped.error().text}});
}

void failed_ladder(CoreSession& core, const LadderRequest& req, const QvError& error,
                   const std::vector<std::string>& failed_sessions) {
  const auto side = declined_side(error);
  const bool internet = no_internet_consent(error);
  // A decline gets a row under the offer id even when sessions failed, because a session's failed
  // row would not say who declined. Without failed sessions there is no other row, so the offer's
  // own is written then too.
  if (!side && !failed_sessions.empty()) keep_last_session_row(core, req.job.offer_id, failed_sessions.back());
  else record_offer_history(core, req.job.offer_id, req.pending, side, error);
  groups::note_group_send_event(core, req.job.offer_id, side ? sm::GroupMemberState::Declined : sm::GroupMemberState::Failed);
  if (side) {
    log::info(kOfferLog, "post_accept: declined \xe2\x86\x92 recorded Declined history, no mailbox fallback",
              {{"offer_id", id_head(req.job.offer_id, 8)}});
    release_run(core, req.job.offer_id);
    return;
  }
  log::warn(kOfferLog, "post_accept: retries exhausted \xe2\x86\x92 recorded Failed history + mailbox fallback / park",
            {{"offer_id", id_head(req.job.offer_id, 8)}, {"resumed", req.retry}});
  // A missing internet consent still parks the offer on its first run, as its device may come back
  // within direct reach, but not on a Retry. Parking comes before release_run: the other way
  // round, a new run could clear the parked entries first and this one would then add an entry
  // beside it.
  if (!send_cancelled_by_user(error) && !(req.retry && internet)) park_failed_offer(core, req);
  release_run(core, req.job.offer_id);
  // The mailbox is put forward only after a first run that failed for another reason than consent.
  // The listener is called last, outside its slot's lock and with the run released, so it may
  // start a new run from inside the call.
  if (req.retry || internet) return;
  auto l = core.offer_listener_slot().with([](const std::shared_ptr<OfferListener>& x) { return x; });
  if (l) l->on_transfer_fallback_available(req.job.offer_id, req.pending.session_hint, req.pending.to_account);
}

void run_ladder(LadderRequest req) {
  std::shared_ptr<OfferSendListener> listener;
  {
    auto core = req.core.lock();
    if (!core || core->stopping()) return;
    // A failure here is logged and the ladder goes on, since an attempt may reach the device
    // without the signalling server.
    if (auto opened = signal_client_or_connect(*core); opened) {
      log::debug(kOfferLog, "post_accept: sender WS open ok", {{"offer_id", id_head(req.job.offer_id, 8)}});
    } else {
      log::warn(kOfferLog, "post_accept: sender WS open failed (falls to mailbox lane)",
                {{"offer_id", id_head(req.job.offer_id, 8)}, {"error", format_qv_error(opened.error())}});
    }
    // The recipient accepted just now, so it is online (nothing for an
    // account that is no friend here, such as this device's own).
    friends::apply_friend_presence(*core, req.job.to_account, true, std::nullopt);
    auto inner = core->auto_send_listener_slot().with([](const std::shared_ptr<sessions::SendListener>& l) { return l; });
    std::map<std::string, std::uint64_t> sizes;
    // Keyed by the lower-case hex of the file id, the same key drop_delivered_files looks up, so
    // that a completed file is noted at its full size and can be left out of a later run.
    for (const auto& f : req.job.files) sizes[crypto::hex_lower(f.meta.file_id)] = f.meta.size;
    // One listener serves all attempts of the run: the front end is told of a session once, and
    // failed_sessions covers the whole ladder, not just its last attempt.
    listener = std::make_shared<OfferSendListener>(req.core, req.job.offer_id, std::move(inner), std::move(sizes));
  }
  // The transfer's sends serialise on its key; a resumed run says so on it.
  const KeyedLock keyed = keyed_lock_for(req.job.session_hint);
  if (req.resume) mark_keyed_lock(*keyed.record);
  Status outcome;
  bool futile = false;
  // Attempts count from 1 and there is one more of them than there are backoffs: with backoffs of
  // 2'000 and 5'000 ms, the first two failures sleep that long and the third leaves the loop. An
  // empty list means a single attempt.
  for (std::size_t attempt = 1;; ++attempt) {
    {
      auto core = req.core.lock();
      if (!core || core->stopping()) return;
      log::info(kOfferLog, "post_accept: send attempt start rung=friend-ladder",
                {{"offer_id", id_head(req.job.offer_id, 8)}, {"attempt", static_cast<std::uint64_t>(attempt)}});
    }
    outcome = supervised_attempt(req.core, req.job, listener, req.timings, futile);
    {
      auto core = req.core.lock();
      if (!core) return;
      if (outcome) {
        log::info(kOfferLog, "post_accept: attempt ok",
                  {{"offer_id", id_head(req.job.offer_id, 8)}, {"attempt", static_cast<std::uint64_t>(attempt)}});
        groups::note_group_send_event(*core, req.job.offer_id, sm::GroupMemberState::Received);
        // The offer is marked delivered before its run is released, so a Retry that comes right
        // after is refused as already delivered instead of sending the files again.
        finish_offer_history(*core, req.job.offer_id);
        release_run(*core, req.job.offer_id);
        return;
      }
      log::warn(kOfferLog, "post_accept: attempt failed",
                {{"offer_id", id_head(req.job.offer_id, 8)},
                 {"attempt", static_cast<std::uint64_t>(attempt)},
                 {"error", format_qv_error(outcome.error())}});
    }
    const QvError& e = outcome.error();
    if (attempt > req.timings.post_accept_backoffs_ms.size()) break;
    if (futile || declined_side(e) || no_internet_consent(e)) {
      log::info(kOfferLog, "post_accept: further retries are futile \xe2\x80\x94 leaving the ladder early");
      break;
    }
    const std::uint64_t backoff = req.timings.post_accept_backoffs_ms[attempt - 1];
    log::debug(kOfferLog, "post_accept: retry backoff sleep", {{"backoff_ms", backoff}});
    // The core went during the sleep: the ladder ends without a row, as there is no core left to
    // record it in.
    if (!backoff_sleep(req.core, backoff)) return;
  }
  if (auto core = req.core.lock()) failed_ladder(*core, req, outcome.error(), listener->failed_sessions());
}

}  // namespace post_accept_detail

using namespace post_accept_detail;

void forget_offer_runs(CoreSession& core, std::string_view offer_id) {
  if (auto parked = parked_sends_of(core)) parked->drop_offer(offer_id);
  offer_book(core).frontier.with([&](offers::OfferFrontier& frontier) { frontier.erase(offer_id); });
}

// Removes the files whose frontier has reached their size. Of two files of 4096 bytes, one noted
// at 4096 is dropped and one noted at 1000 stays in the list whole. A file without an entry stays
// too, even an empty one.
void drop_delivered_files(CoreSession& core, std::string_view offer_id, std::vector<sessions::SendFile>& files) {
  offer_book(core).frontier.with([&](const offers::OfferFrontier& frontier) {
    const auto* delivered = frontier.find(offer_id);
    if (!delivered) return;
    std::erase_if(files, [&](const sessions::SendFile& f) {
      const auto at = delivered->find(crypto::hex_lower(f.meta.file_id));
      return at != delivered->end() && at->second >= f.meta.size;
    });
  });
}

void post_accept_on_accept(CoreSession& core, std::string_view offer_id) {
  (void)post_accept_begin(core, offer_id, false, false);
}

// Success means that the ladder was started or that there was nothing to start: no pending send, a
// repeated accept, or files that had already arrived. Errors are kept for a run still in flight
// and a thread that could not start; how the sending itself ends is known only from the records
// and the listeners.
Status post_accept_begin(CoreSession& core, std::string_view offer_id, bool resume, bool retry) {
  auto& b = offer_book(core);
  auto pending = core.offers().pending.with([&](const offers::PendingSends& t) -> std::optional<offers::PendingSend> {
    const auto* p = offers::find_pending_send(t, offer_id);
    return p ? std::optional<offers::PendingSend>(*p) : std::nullopt;
  });
  if (!pending) {
    groups::note_group_send_event(core, offer_id, sm::GroupMemberState::Failed);
    return {};
  }
  // Looked up and marked under one lock, so of two accepts arriving together only one goes on. The
  // mark outlives the run; retry_offer_send is what takes it away.
  const bool fresh = b.post_accept_ran.with([&](CappedOrderedMap<bool>& ran) {
    if (ran.contains(offer_id)) return false;
    ran.insert(std::string(offer_id), true);
    return true;
  });
  if (!fresh) {
    log::info(kOfferLog, "post_accept: this offer's ladder already ran \xe2\x80\x94 ignoring a duplicate accept",
              {{"offer_id", id_head(offer_id, 8)}});
    return {};
  }
  // This second guard matters for a Retry, which has just erased the mark above: while the earlier
  // ladder is still running, its id is still in `runs`, the insert fails and the Retry gets an
  // error.
  const bool guarded = b.runs.with([&](std::set<std::string>& r) { return r.insert(std::string(offer_id)).second; });
  if (!guarded) {
    log::info(kOfferLog, "post_accept: a ladder for this offer is already running \xe2\x80\x94 not starting a second",
              {{"offer_id", id_head(offer_id, 8)}});
    return fail(ErrorKind::InvalidArgument, fmt::format("offer {}: a run for this offer is already in flight", offer_id));
  }
  if (auto parked = parked_sends_of(core)) parked->drop_offer(offer_id);
  // What an earlier run of the offer delivered whole is not sent again.
  const offers::PendingSend whole = *pending;
  // Only this copy of the pending send is shortened. The stored one keeps its full list, so a
  // later Retry is measured against the frontier afresh.
  drop_delivered_files(core, offer_id, pending->files);
  groups::note_group_send_event(core, offer_id, sm::GroupMemberState::Sending);
  // An earlier run had delivered everything, so the offer ends as delivered without a ladder. The
  // row is written from `whole` because the shortened list is empty by now.
  if (pending->files.empty()) {
    groups::note_group_send_event(core, offer_id, sm::GroupMemberState::Received);
    if (!whole.files.empty()) record_offer_history(core, offer_id, whole, std::nullopt, std::nullopt);
    finish_offer_history(core, offer_id);
    release_run(core, offer_id);
    return {};
  }
  LadderRequest req;
  req.core = core.weak_from_this();
  req.job.offer_id = std::string(offer_id);
  req.job.to_account = pending->to_account;
  req.job.session_hint = pending->session_hint;
  // The device that accepted comes before the one the offer was addressed to. With neither known,
  // an own-account send takes the first other device of the roster.
  req.job.target_device = accept_device_of_offer(core, offer_id);
  if (!req.job.target_device) req.job.target_device = pending->target_device;
  // Copied before `pending` is moved from on the next line; after that its contents are read from
  // `req` only.
  req.job.files = pending->files;
  req.pending = std::move(*pending);
  req.timings = b.timings.with([](const offers::OfferTimings& t) { return t; });
  req.resume = resume;
  req.retry = retry;
  log::info(kOfferLog, "post_accept: accept detected \xe2\x86\x92 begin auto-send",
            {{"offer_id", id_head(offer_id, 8)},
             {"peer", id_head(req.job.to_account, 8)},
             {"files", static_cast<std::uint64_t>(req.job.files.size())}});
  auto started = PlainThread::try_start("", [req = std::move(req)]() mutable { run_ladder(std::move(req)); });
  if (!started) {
    release_run(core, offer_id);
    return std::unexpected(std::move(started.error()));
  }
  started->detach();
  return {};
}

// The ending is asked for before the pending send, so that a delivered or declined offer is
// refused with that reason and not with the vaguer one that nothing is pending.
Status check_post_accept_offer(CoreSession& core, std::string_view offer_id) {
  const auto ended = offer_has_ended(core, offer_id);
  if (ended == offers::OfferEnd::Declined) {
    return fail(ErrorKind::InvalidArgument, fmt::format("offer {} was declined by the recipient", offer_id));
  }
  if (ended == offers::OfferEnd::Delivered) {
    return fail(ErrorKind::InvalidArgument, fmt::format("offer {} was already delivered", offer_id));
  }
  if (!pending_send_to_account(core, offer_id)) {
    return fail(ErrorKind::InvalidArgument, fmt::format("no pending send for offer {}", offer_id));
  }
  return {};
}

Status retry_offer_send(CoreSession& core, std::string_view offer_id, bool resume) {
  if (auto held = check_post_accept_offer(core, offer_id); !held) return held;
  // Without this, post_accept_begin would take the Retry for a repeated accept and report success
  // with nothing sent. It follows the check, so a refused Retry leaves the mark in place.
  offer_book(core).post_accept_ran.with([&](CappedOrderedMap<bool>& ran) { ran.erase(offer_id); });
  return post_accept_begin(core, offer_id, resume, true);
}

namespace post_accept_detail {

// The offer `record_id` names: its own id, with its send pending or ended
// (whose retry is refused), or one of its sessions that failed.
std::optional<std::string> offer_of_record(CoreSession& core, std::string_view record_id) {
  if (pending_send_to_account(core, record_id) || offer_has_ended(core, record_id)) return std::string(record_id);
  return offer_book(core).session_rows.with([&](const CappedOrderedMap<std::vector<std::string>>& m) {
    std::optional<std::string> offer;
    m.for_each([&](std::string_view id, const std::vector<std::string>& sessions) {
      if (std::find(sessions.begin(), sessions.end(), record_id) != sessions.end()) offer = std::string(id);
    });
    return offer;
  });
}

}  // namespace post_accept_detail

// Three results: an empty value when the record belongs to no offer, so the caller can treat it as
// another kind of transfer; an error when the offer's Retry is refused; otherwise the id of the
// offer now running again.
Result<std::optional<std::string>> retry_offer_of_record(CoreSession& core, std::string_view record_id) {
  auto offer = offer_of_record(core, record_id);
  if (!offer) return std::optional<std::string>{};
  // Checked before the parked entry is taken below, so a refused Retry does not lose that entry.
  if (Status held = check_post_accept_offer(core, *offer); !held) return std::unexpected(std::move(held.error()));
  // The session's parked files are the offer's: its run carries them, so
  // the session is kept for no retry of its own.
  if (auto parked = parked_sends_of(core)) (void)parked->take(record_id);
  log::info(kOfferLog, "post_accept: the user's Retry of the offer's record runs the offer again",
            {{"offer_id", id_head(*offer, 8)}, {"record", id_head(record_id, 8)}});
  if (Status retried = retry_offer_send(core, *offer); !retried) return std::unexpected(std::move(retried.error()));
  return offer;
}

// Without a roster the contents are empty, so both branches end in an error. A named target is
// never swapped for another device: this device itself or one that left the roster is refused.
Result<std::string> pick_same_account_target(CoreSession& core, const std::optional<std::string>& target) {
  auto roster = core.roster();
  const auto contents = roster ? roster->snapshot() : identity::RosterContents{};
  const std::string self = roster ? roster->self_device_id() : std::string();
  if (!target) {
    for (const auto& [device, entry] : contents.entries) {
      (void)entry;
      if (device != self) return device;
    }
    return fail(ErrorKind::InvalidArgument, "same-account offer has no other roster device to send to");
  }
  if (*target == self || !contents.entries.contains(*target)) {
    return fail(ErrorKind::InvalidArgument, fmt::format("same-account offer target {} is not a roster device", *target));
  }
  return *target;
}

void record_offer_history(CoreSession& core, std::string_view offer_id, const offers::PendingSend& pending,
                          std::optional<StatusSide> declined_by, const std::optional<QvError>& error) {
  SendHistoryArgs args;
  args.transfer_id = std::string(offer_id);
  args.peer_device_id = pending.target_device;
  args.peer_account_id = pending.to_account;
  for (const auto& f : pending.files) args.files.emplace_back(f.meta.file_name, f.meta.size);
  // The history holds seconds and the clock gives milliseconds, so 5'999 ms becomes 5. It is the
  // time of recording, not that of the first attempt.
  args.started_at = static_cast<std::int64_t>(core.clock().unix_ms() / 1000);
  args.declined_by = declined_by;
  // A decline takes precedence: its error is left out, so the row carries the side that declined
  // and no failure text.
  if (!declined_by) args.error = error;
  record_send_history(core, args);
}

void finish_offer_history(CoreSession& core, std::string_view offer_id) {
  // Taken out of the book, not just read: after delivery these session ids no longer lead a Retry
  // to this offer.
  const auto sessions = offer_book(core).session_rows.with(
      [&](CappedOrderedMap<std::vector<std::string>>& m) { return m.take(offer_id).value_or(std::vector<std::string>{}); });
  auto forgotten = change_transfer_history(core, [&](std::vector<TransferHistoryRecord>& rows) {
    return std::erase_if(rows, [&](const TransferHistoryRecord& r) {
             // Completed rows stay, even one under the offer id. Other rows under the offer id go
             // whatever their state, while a session's row goes only if it failed.
             if (r.status.kind == TransferStatus::Kind::Completed) return false;
             if (r.id == offer_id) return true;
             return r.status.kind == TransferStatus::Kind::Failed &&
                    std::find(sessions.begin(), sessions.end(), r.id) != sessions.end();
           }) > 0;
  });
  if (!forgotten) {
    log::warn("qv::svc::transfer_history", "forget offer history row failed", {{"error", forgotten.error().text}});
  }
  // Reached even when the history could not be changed: a leftover row is only logged, but an
  // offer not marked as delivered could be sent a second time.
  end_offer(core, offer_id, offers::OfferEnd::Delivered);
}

}  // namespace qv::session
