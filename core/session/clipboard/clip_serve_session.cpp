/*
 * Answers a peer's request for the files of a clip this device serves by sending them over the
 * LAN. The request is checked on the calling thread: the clip must still be served, the peer must
 * have a usable address and the limits must allow another serve. A detached thread then waits for
 * the file descriptions, which a large copy may still be computing, and starts the send. The
 * thread keeps the clipboard service alive through shared ownership but takes hold of the session
 * only after the wait.
 */
#include "core/session/clipboard/clip_serve_session.h"

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/obs/log.h"
#include "core/services/clipboard/clipboard_service.h"
#include "core/services/sessions/core_road/core_send_road.h"
#include "core/services/sessions/session_types/null_send_listener.h"
#include "core/session/clipboard/clip_session.h"
#include "core/session/core_session.h"

namespace qv::clipboard {

namespace {

constexpr std::string_view kClipServeLog = "qv::svc::clipboard";

// Shortens a peer id for the log; an id of fewer than 16 characters is kept whole.
std::string serve_log_id(std::string_view id) { return std::string(id.substr(0, 16)); }

// Gives the serve's count back to the store however the serve ends.
struct ServeCountGuard {
  std::shared_ptr<ClipboardService> service;
  std::string clip_id;
  // Build this only after begin_serve has succeeded, because the destructor always calls finish.
  // Copying is disabled so that one begin is matched by one finish.
  ServeCountGuard(std::shared_ptr<ClipboardService> s, std::string id) : service(std::move(s)), clip_id(std::move(id)) {}
  ServeCountGuard(const ServeCountGuard&) = delete;
  ServeCountGuard& operator=(const ServeCountGuard&) = delete;
  ~ServeCountGuard() { service->served.finish(clip_id); }
};

Status send_served_files(session::CoreSession& core, const sessions::LanSendTarget& target,
                         std::vector<ServedFile> files) {
  auto handle = sessions::open_lan_send_session(core, target, std::make_shared<sessions::NullSendListener>());
  if (!handle) return std::unexpected(std::move(handle.error()));
  sessions::CoreTransferRequest request;
  // Moves the descriptions and paths out of the list, so the caller must not use its files
  // afterwards.
  for (auto& f : files) request.manifest.push_back(sessions::SendFile{std::move(f.meta), std::move(f.path)});
  request.keep_for_retry = false;
  return sessions::start_core_transfer(core, *handle, std::move(request));
}

void serve_clip_manifest(std::weak_ptr<session::CoreSession> weak, std::shared_ptr<ServeCountGuard> guard,
                         std::string peer, sessions::LanSendTarget target) {
  const std::string clip_id = guard->clip_id;
  auto service = guard->service;
  if (weak.expired()) return;
  // The wait holds no core: a closing core is not kept open by a serve.
  const std::uint64_t deadline = service->served.clock().mono_ms() + service->timings.manifest_wait_ms;
  auto found = service->served.wait_files(clip_id, deadline);
  if (found.outcome == ServedFilesLookup::Outcome::GaveUp) {
    log::warn(kClipServeLog, "gave up waiting for a background clip manifest — failing this paste");
  }
  auto core = weak.lock();
  // Giving up also ends here, so a timeout logs both lines. The session is checked again because
  // it may have closed during the wait.
  if (found.outcome != ServedFilesLookup::Outcome::Ready || !core) {
    log::info(kClipServeLog, "the clip a fetch asked for is no longer servable — dropping",
              {{"peer", serve_log_id(peer)}});
  } else {
    // The target names the fetching device: the send's handshake refuses any other that answers.
    const auto count = found.files.size();
    auto sent = send_served_files(*core, target, std::move(found.files));
    if (sent) {
      log::info(kClipServeLog, "clip files served", {{"peer", serve_log_id(peer)}, {"files", count}});
    } else {
      log::warn(kClipServeLog, "clipboard file serve failed", {{"peer", serve_log_id(peer)}, {"error", sent.error().text}});
    }
  }
  // Lets go of the session before the final bookkeeping, which needs only the separately held
  // service.
  core.reset();
  service->serves.finish(peer, clip_id, core_unix_now_ms());
}

}  // namespace

void clip_serve_fetch(session::CoreSession& core, const std::string& clip_id, const std::string& peer) {
  auto service = core.clipboard().shared_service();
  // Comes first because it registers this serve with the store; a clip that has been replaced is
  // refused here before any other work.
  if (!service->served.begin_serve(clip_id, service->timings.serve_keep_until_secs)) {
    log::debug(kClipServeLog, "clipboard fetch names a clip we no longer serve — dropping",
               {{"peer", serve_log_id(peer)}});
    return;
  }
  // Created right after the count is taken, so the early returns below give it back too.
  auto guard = std::make_shared<ServeCountGuard>(service, clip_id);
  std::optional<sessions::LanSendTarget> target;
  for (const auto& t : current_clip_push_targets(core)) {
    if (t.device_id != peer) continue;
    auto parsed = sessions::lan_send_target_of(t.lan_control_addr, peer);
    if (parsed) {
      target = std::move(*parsed);
      target->data_port = service->serve_data_port;
    }
    // Only the first entry for this peer is tried; if its address cannot be parsed, the target
    // stays empty and the fetch is dropped.
    break;
  }
  if (!target) {
    log::debug(kClipServeLog, "no LAN address for the peer that asked — dropping the fetch",
               {{"peer", serve_log_id(peer)}});
    return;
  }
  // Asked last, so a fetch that fails for want of an address does not use up the peer's slot or
  // count towards the throttle.
  if (!service->serves.admit(peer, clip_id, core_unix_now_ms(), service->timings)) {
    log::debug(kClipServeLog,
               "a clipboard serve is already in flight for this peer (or a cap / re-serve throttle is reached) — "
               "dropping the fetch",
               {{"peer", serve_log_id(peer)}});
    return;
  }
  // The guard moves into the thread, so the serve stays counted until the thread ends and not
  // merely until this function returns.
  std::thread([weak = core.weak_from_this(), guard = std::move(guard), peer, target = std::move(*target)]() mutable {
    serve_clip_manifest(std::move(weak), std::move(guard), std::move(peer), std::move(target));
  }).detach();
}

}  // namespace qv::clipboard
