#include "desktop/commands/offload.h"

#include <fmt/format.h>

#include <exception>

#include "core/obs/log.h"
#include "desktop/commands/desktop_names.h"

namespace qv::desktop {

void answer_with(Resolver& resolver, Answer answer) {
  if (answer) {
    resolver.resolve(std::move(*answer));
  } else {
    resolver.reject(std::move(answer.error().json));
  }
}

void run_command_task(Resolver& resolver, std::move_only_function<void()> body) {
  std::string what;
  try {
    body();
    return;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  log::warn(names::kCommandsTarget, "a command task failed", {{"command", resolver.command()}, {"error", what}});
  if (resolver.answered()) return;
  (void)resolver.reject_error(error_with_kind(ErrorKind::Internal, fmt::format("command task failed: {}", what)));
}

void offload(const ThreadStarter& start, OffloadWork work, std::shared_ptr<Resolver> resolver) {
  // The body owns the work and a second resolver handle; when the start fails
  // the body is destroyed unrun and the caller's handle answers.
  auto body = [work = std::move(work), resolver]() mutable {
    Answer answer;
    try {
      answer = work();
    } catch (...) {
      // The closure ended without handing over its result: as a receiver whose
      // sender went away would see it.
      answer = std::unexpected(Rejection::error(error_with_kind(
          ErrorKind::Internal, fmt::format("offload thread exited: {}", names::kOffloadChannelClosed))));
    }
    answer_with(*resolver, std::move(answer));
  };
  auto started = start(names::kOffloadThread, std::move(body));
  if (!started) {
    resolver->reject(Rejection::error(error_with_kind(ErrorKind::Internal,
                                                      fmt::format("spawn offload thread: {}", started.error().text)))
                         .json);
  }
}

}  // namespace qv::desktop
