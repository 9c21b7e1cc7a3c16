// The registry through which services join the core session's open sequence
// (and its sign-out teardown and nearby-identity renewal) without editing it.
//
// Joining, e.g. for the unified device list's staleness sweep at open step 16:
//
//   qv::session::session_hooks().join({qv::session::HookPoint::Open, 16, "unified sweep",
//       [](qv::session::CoreSession& core) -> qv::Status {
//         core.runtime()->spawn_tracked(core.tasks(), sweep(core.weak_from_this()));
//         return {};
//       }});
//
// The open runs the Open hooks of each step, from step 8 to step 24, right
// after the step's own work, in the order they joined; a hook that fails or
// throws is logged (warn, "qv::svc::core", "open hook failed", fields `step`,
// `hook`, `error`) and the open goes on: no hook can fail an open. A hook runs on the
// open's thread before the session is handed out, so it must not block on
// the network; work that outlives it goes onto the session's runtime or a
// thread holding only a weak handle (core.weak_from_this()), so that dropping
// the session stops it.
//
// SignOutTeardown hooks run inside sign_out_teardown, NearbyRenewal hooks
// inside renew_nearby_identity, each after the session's own steps (the
// `step` number orders hooks of one point).
//
// Join once per process, before the first open (the shell's start-up calls
// each service's registration); joining is thread-safe.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/domain/error.h"
#include "core/domain/named_mutex.h"

namespace qv::session {

class CoreSession;

enum class HookPoint : std::uint8_t { Open, SignOutTeardown, NearbyRenewal };

struct SessionHook {
  HookPoint point = HookPoint::Open;
  int step = 0;  // Open: the open step (8..24) it runs after
  std::string name;
  std::function<Status(CoreSession&)> run;
};

class SessionHooks {
 public:
  void join(SessionHook hook);
  // The hooks of `point` in step order, then joining order (a copy).
  std::vector<SessionHook> at(HookPoint point) const;

 private:
  NamedMutex<std::vector<SessionHook>> hooks_{"session hooks lock"};
};

// The process-wide registry the open uses unless its options name another.
SessionHooks& session_hooks();

// Runs the hooks of `point` (for Open: those of `step`) on `core`, logging failures.
void run_session_hooks(const SessionHooks& hooks, HookPoint point, int step, CoreSession& core);

}  // namespace qv::session
