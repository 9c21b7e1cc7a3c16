#include "core/session/core_session_close.h"

#include <utility>

#include "core/obs/log.h"
#include "core/platform/runtime/plain_thread.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/session/core_session.h"
#include "core/session/log_targets.h"

namespace qv::session {

namespace {

constexpr std::string_view kCoreCloseThread = "qv-core-close";

bool ended_in_time(const std::shared_future<void>& end) {
  return end.wait_for(kCoreCloseWait) == std::future_status::ready;
}

// Destroys the session off the runtimes' threads, then says so.
struct SessionDelete {
  std::shared_ptr<std::promise<void>> closed;
  void operator()(CoreSession* core) const {
    auto end = [core, closed = closed] {
      delete core;
      closed->set_value();
    };
    if (!SafeRuntime::on_runtime_thread()) {
      end();
      return;
    }
    PlainThread::start(kCoreCloseThread, std::move(end)).detach();
  }
};

// The shell's handle: its last drop is the core's close.
struct ShellDrop {
  std::shared_ptr<CoreSession> session;
  std::shared_future<void> closed;
  void operator()(CoreSession*) {
    // Tasks holding the session across a wait end at it rather than keep
    // the close waiting.
    session->request_stop();
    session->tasks().close();
    session.reset();
    if (SafeRuntime::on_runtime_thread()) return;
    if (!ended_in_time(closed)) {
      log::warn(kCoreLogTarget, "the dropped core is still held; it ends in the background",
                {{"waited_s", kCoreCloseWait.count()}});
    }
  }
};

}  // namespace

OwnedCoreSession own_core_session(std::unique_ptr<CoreSession> fresh) {
  auto closed = std::make_shared<std::promise<void>>();
  OwnedCoreSession owned;
  owned.closed = closed->get_future().share();
  owned.session = std::shared_ptr<CoreSession>(fresh.release(), SessionDelete{std::move(closed)});
  return owned;
}

std::shared_ptr<CoreSession> shell_handle(OwnedCoreSession owned) {
  CoreSession* raw = owned.session.get();
  return std::shared_ptr<CoreSession>(raw, ShellDrop{std::move(owned.session), std::move(owned.closed)});
}

void release_and_await_runtime(std::shared_ptr<SafeRuntime>& runtime) {
  if (!runtime) return;
  const std::shared_future<void> end = runtime->ended();
  runtime.reset();
  if (SafeRuntime::on_runtime_thread()) return;
  if (!ended_in_time(end)) {
    log::warn(kCoreLogTarget, "the dropped core's runtime is still held; it ends in the background",
              {{"waited_s", kCoreCloseWait.count()}});
  }
}

}  // namespace qv::session
