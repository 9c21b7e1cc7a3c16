// How dropping the core ends it. The shell's handle is not the one the
// session's own tasks upgrade their weak handles to: dropping it stops the
// session's tasks, lets go of the session and then waits until the session
// is gone, its runtime has ended (threads joined, pending tasks destroyed)
// and the data folder's lock is released, in that order. So a drop that a
// task's step outlived by a moment still returns only after everything the
// core started has ended, and the folder can be opened again at once.
//
// The session itself is destroyed on a thread of no runtime (one started for
// that when a task of its own lets go last, or anyone after the shell's drop,
// counted by SafeRuntime::wait_for_dropped_runtimes), because its destructor waits for
// the runtime: however long that takes, as a task still running may reach
// every member. The shell's drop waits for that just as long, warning once
// past its bound: what the core was lent (a clock, the folder) is the
// caller's again only once every task of the core has ended.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string_view>

namespace qv {
class SafeRuntime;
}

namespace qv::session {

class CoreSession;

// How long the shell's drop waits for what still holds the session or its
// runtime (a task's step, a listener call) before it logs kCoreStillHeld;
// it waits on after that.
inline constexpr std::chrono::seconds kCoreCloseWait{10};
inline constexpr std::string_view kCoreStillHeld = "the dropped core is still held; its close waits for it";

// A session owned the way the open hands it out: `session` is what its parts
// hold, `closed` is ready once it is destroyed.
struct OwnedCoreSession {
  std::shared_ptr<CoreSession> session;
  std::shared_future<void> closed;
};

// Takes ownership of a session just built.
OwnedCoreSession own_core_session(std::unique_ptr<CoreSession> fresh);

// The shell's handle on an owned session: the last copy's drop ends the
// session as above, warning once past `warn_after`. From a thread of a
// runtime it only lets go (it cannot wait there).
std::shared_ptr<CoreSession> shell_handle(OwnedCoreSession owned,
                                          std::chrono::milliseconds warn_after = kCoreCloseWait);

// Waits until every session own_core_session built has been destroyed, for
// at most `bound`; false if one still lives then. A session's last holder may
// be a thread of its own (a command's worker, a reaper) that outlives the
// shell's handle: a process waits here, then for the dropped runtimes, before
// its statics go, as they do not outlive what such a thread still runs.
bool wait_for_closed_sessions(std::chrono::milliseconds bound);

// What a program's main runs last: the two waits above, the sessions' bounded
// by `bound`. False (and nothing waited for the runtimes) when a session still
// lives past it; the caller then ends without its statics' destructors.
bool await_core_sessions_end(std::chrono::milliseconds bound = kCoreCloseWait);

// Logged once when a runtime let go of has not ended after `warn_after`.
inline constexpr std::string_view kRuntimeStillHeld = "the dropped core's runtime is still held; its end waits for it";

// Lets go of `runtime` and, off the runtimes' threads, waits until it has
// ended, whoever held it last, warning once past `warn_after`.
void release_and_await_runtime(std::shared_ptr<SafeRuntime>& runtime,
                               std::chrono::milliseconds warn_after = kCoreCloseWait);

}  // namespace qv::session
