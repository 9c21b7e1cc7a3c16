// Running a command's blocking part on its own thread and answering from it.
#pragma once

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

}  // namespace qv::desktop
