// Running a command's blocking part on its own thread and answering from it.
#pragma once

#include <functional>
#include <memory>

#include "desktop/commands/command_context.h"
#include "desktop/commands/desktop_shell.h"

namespace qv::desktop {

// Starts one thread "qv-desktop-offload" (through `start`) that runs `work`
// and answers `resolver` with its result. A thread that cannot start answers
// kind 11 "spawn offload thread: {reason}" at once, without running `work`;
// `work` ending by an exception answers kind 11 "offload thread exited:
// channel closed". The thread is never joined. Returns at once.
void offload(const ThreadStarter& start, OffloadWork work, std::shared_ptr<Resolver> resolver);

// Hands `answer` to the resolver.
void answer_with(Resolver& resolver, Answer answer);

// Runs `body`, the part of a call that answers `resolver` itself: a
// synchronous handler, or a task on the shell's async runtime. When it ends by an exception before
// it answered, the exception is logged (qv::desktop::commands, warn) and the
// call answered kind 11 "command task failed: {what}", so no call is left
// unanswered. On the caller's thread; returns when `body` does.
void run_command_task(Resolver& resolver, std::move_only_function<void()> body);

}  // namespace qv::desktop
