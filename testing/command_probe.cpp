/*
 * The resolver stores each answer, on whichever thread calls it, in state shared with the
 * PendingCall, and wait() sleeps until the answer count leaves zero.
 */
#include "testing/command_probe.h"

#include "core/platform/runtime/thread_name.h"

namespace qv::testing {

std::shared_ptr<desktop::Resolver> PendingCall::resolver(std::string command) {
  // Holds the shared state, not `this`, so an answer may still arrive after the PendingCall is
  // gone.
  return std::make_shared<desktop::Resolver>(std::move(command), [s = s_](bool ok, std::string json) {
    std::lock_guard lock(s->m);
    s->a.dispatched = true;
    s->a.ok = ok;
    s->a.json = std::move(json);
    s->a.thread = current_thread_name();
    // A second answer overwrites the first but shows here as 2.
    ++s->a.answers;
    s->cv.notify_all();
  });
}

std::optional<CommandAnswer> PendingCall::wait(std::chrono::milliseconds limit) {
  // Returns at once, as waiting would only use up `limit`.
  if (!dispatched_) return CommandAnswer{};
  std::unique_lock lock(s_->m);
  if (!s_->cv.wait_for(lock, limit, [&] { return s_->a.answers > 0; })) return std::nullopt;
  return s_->a;
}

bool PendingCall::answered() {
  std::lock_guard lock(s_->m);
  return s_->a.answers > 0;
}

PendingCall start_call(desktop::DesktopShell& shell, std::string command, std::string args_json) {
  PendingCall p;
  desktop::InvokeMessage m{command, std::move(args_json), p.resolver(command)};
  p.dispatched_ = desktop::dispatch_command(shell, std::move(m));
  return p;
}

CommandAnswer call(desktop::DesktopShell& shell, std::string command, std::string args_json) {
  auto p = start_call(shell, std::move(command), std::move(args_json));
  auto a = p.wait();
  // A timeout has `answers` 0; a command's own error has at least 1.
  if (!a) return CommandAnswer{true, false, "\"test: no answer in time\"", 0, ""};
  return *a;
}

}  // namespace qv::testing
