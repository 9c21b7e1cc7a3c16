#include "core/session/core_session_close.h"

#include <utility>

#include "core/obs/log.h"
#include "core/platform/runtime/pending_count.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/session/core_session.h"
#include "core/session/log_targets.h"

namespace qv::session {

namespace {

constexpr std::string_view kCoreCloseThread = "qv-core-close";

// The sessions built and not yet destroyed.
PendingCount& live_sessions() {
  static auto* const sessions = new PendingCount();
  return *sessions;
}

// Destroys the session off the runtimes' threads, then says so. Once the
// shell has let go, whoever lets go last may itself hold the runtime (a push
// keeps it for the line it still tears down), and the destructor waits for the
// runtime: so the end goes to a thread of its own then too.
struct SessionDelete {
  std::shared_ptr<std::promise<void>> closed;
  void operator()(CoreSession* core) const {
    auto end = [core, closed = closed] {
      delete core;
      closed->set_value();
      live_sessions().done();
    };
    if (!SafeRuntime::on_runtime_thread() && !core->stopping()) {
      end();
      return;
    }
    SafeRuntime::end_in_background(kCoreCloseThread, std::move(end));
  }
};

// The shell's handle: its last drop is the core's close.
struct ShellDrop {
  std::shared_ptr<CoreSession> session;
  std::shared_future<void> closed;
  std::chrono::milliseconds warn_after;
  void operator()(CoreSession*) {
    // Tasks holding the session across a wait end at it rather than keep
    // the close waiting.
    session->request_stop();
    session->tasks().close();
    // The session's end waits for everything its runtime still runs, however
    // long: so it ends on a thread of its own, and the shell waits for it.
    SafeRuntime::end_in_background(kCoreCloseThread, [held = std::move(session)]() mutable { held.reset(); });
    if (SafeRuntime::on_runtime_thread()) return;
    if (closed.wait_for(warn_after) == std::future_status::ready) return;
    log::warn(kCoreLogTarget, kCoreStillHeld,
              {{"waited_s", std::chrono::duration_cast<std::chrono::seconds>(warn_after).count()}});
    closed.wait();
  }
};

}  // namespace

OwnedCoreSession own_core_session(std::unique_ptr<CoreSession> fresh) {
  auto closed = std::make_shared<std::promise<void>>();
  live_sessions().add();
  OwnedCoreSession owned;
  owned.closed = closed->get_future().share();
  owned.session = std::shared_ptr<CoreSession>(fresh.release(), SessionDelete{std::move(closed)});
  return owned;
}

std::shared_ptr<CoreSession> shell_handle(OwnedCoreSession owned, std::chrono::milliseconds warn_after) {
  CoreSession* raw = owned.session.get();
  return std::shared_ptr<CoreSession>(raw, ShellDrop{std::move(owned.session), std::move(owned.closed), warn_after});
}

bool wait_for_closed_sessions(std::chrono::milliseconds bound) {
  return live_sessions().wait_for_zero(bound);
}

bool await_core_sessions_end(std::chrono::milliseconds bound) {
  if (!wait_for_closed_sessions(bound)) {
    log::warn(kCoreLogTarget, kCoreStillHeld, {{"waited_s", std::chrono::duration_cast<std::chrono::seconds>(bound).count()}});
    return false;
  }
  SafeRuntime::wait_for_dropped_runtimes();
  return true;
}

void release_and_await_runtime(std::shared_ptr<SafeRuntime>& runtime, std::chrono::milliseconds warn_after) {
  if (!runtime) return;
  const std::shared_future<void> end = runtime->ended();
  runtime.reset();
  if (SafeRuntime::on_runtime_thread()) return;
  if (end.wait_for(warn_after) == std::future_status::ready) return;
  log::warn(kCoreLogTarget, kRuntimeStillHeld,
            {{"waited_s", std::chrono::duration_cast<std::chrono::seconds>(warn_after).count()}});
  end.wait();
}

}  // namespace qv::session
