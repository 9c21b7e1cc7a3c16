/*
 * One retry passes through three layers here: the spawn function moves the work onto a detached
 * thread, the middle function supplies the core's own nearby ladder, and the body turns the
 * ladder's answer into an outcome. The work is owned by value all the way down, so its files end
 * up either in the transfer request or in a new parked record. The body holds a strong reference
 * to the core from its first check until it returns.
 */
#include "core/services/sessions/core_road/retry_send_worker.h"

#include "core/obs/log.h"
#include "core/platform/runtime/plain_thread.h"
#include "core/services/sessions/core_road/core_send_road.h"
#include "core/services/sessions/core_road/retry_send.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/services/sessions/sender/send_declined.h"
#include "core/session/core_session.h"
#include "core/session/parked_sends.h"

namespace qv::sessions {

RetrySendOutcome run_retry_send_worker_body(const std::weak_ptr<session::CoreSession>& weak, RetrySendWork work,
                                            const SendLadder& ladder) {
  auto core = weak.lock();
  if (!core || core->stopping()) return RetrySendOutcome::CoreGone;
  // The ladder gets copies of the metadata, because the full file list is still needed afterwards,
  // by the transfer or by the parked record.
  std::vector<transfer::FileMeta> metas;
  metas.reserve(work.files.size());
  for (const auto& f : work.files) metas.push_back(f.meta);
  auto opened = ladder(work.peer_device_id, metas, work.listener);
  if (opened) {
    CoreTransferRequest request;
    request.manifest = std::move(work.files);
    request.keep_for_retry = true;
    request.resumes = work.resumes;
    // Progress and the transfer's own failure reach the user through the
    // send's listener; a failed transfer parks itself.
    (void)start_core_transfer(*core, *opened, std::move(request));
    return RetrySendOutcome::Started;
  }
  const QvError& e = opened.error();
  // This test comes before the passing one so that a declined send returns without reaching the
  // parking code below.
  if (send_was_declined(e)) {
    log::info("qv::svc::nearby", "retry send declined by the peer — dropped",
              {{"device", work.peer_device_id.substr(0, 16)}});
    return RetrySendOutcome::Declined;
  }
  const bool passing = send_failure_is_passing(e);
  // Logged before the record is filled, since the moves below empty the work's device id.
  log::info("qv::svc::nearby",
            passing ? "retry send found no route — parked again for a later retry"
                    : "retry send refused — parked for the user's retry only",
            {{"device", work.peer_device_id.substr(0, 16)}, {"error", opened.error().text}});
  auto& send = session_services(*core)->send_core();
  session::ParkedSendRecord record;
  record.peer_device_id = std::move(work.peer_device_id);
  record.session_id = std::move(work.session_id);
  record.files = std::move(work.files);
  record.listener = std::move(work.listener);
  // Asks about the record's id, because the work's own was moved away above. Without a callback
  // the answer is false.
  record.own_or_paired = send.own_or_paired && send.own_or_paired(record.peer_device_id);
  record.parked_at_ms = static_cast<std::int64_t>(core->clock().unix_ms());
  record.resumable = passing;
  record.resumes = work.resumes;
  send.parked->park_offer_session(std::move(record));
  return RetrySendOutcome::Parked;
}

RetrySendOutcome run_retry_send_worker(const std::weak_ptr<session::CoreSession>& weak, RetrySendWork work) {
  // The body's own lock keeps the core alive during this call, so the second lock succeeds there;
  // it is needed because the ladder's signature carries no core.
  return run_retry_send_worker_body(weak, std::move(work),
                                    [weak](const std::string& peer, const std::vector<transfer::FileMeta>& files,
                                           std::shared_ptr<SendListener> listener) -> Result<SendSessionHandle> {
                                      auto core = weak.lock();
                                      if (!core) return fail(ErrorKind::Internal, "core is closed");
                                      return run_nearby_send_ladder(*core, peer, files, std::move(listener), true);
                                    });
}

Status spawn_retry_send_worker(std::weak_ptr<session::CoreSession> core, RetrySendWork work) {
  // The closure is mutable so that the work can be moved on out of it. A caller that wants the
  // send after a refused start must keep its own copy, because the work is moved in before the
  // thread is tried.
  auto started = PlainThread::try_start("qv-retry-send", [core = std::move(core), work = std::move(work)]() mutable {
    (void)run_retry_send_worker(core, std::move(work));
  });
  if (!started) return std::unexpected(std::move(started.error()));
  started->detach();
  return Status{};
}

}  // namespace qv::sessions
