#include "core/session/session_hooks.h"

#include <algorithm>
#include <exception>

#include "core/obs/log.h"
#include "core/session/log_targets.h"

namespace qv::session {

void SessionHooks::join(SessionHook hook) {
  hooks_.with([&](std::vector<SessionHook>& v) { v.push_back(std::move(hook)); });
}

std::vector<SessionHook> SessionHooks::at(HookPoint point) const {
  auto out = hooks_.with([&](const std::vector<SessionHook>& v) {
    std::vector<SessionHook> picked;
    for (const auto& h : v)
      if (h.point == point) picked.push_back(h);
    return picked;
  });
  std::stable_sort(out.begin(), out.end(), [](const SessionHook& a, const SessionHook& b) { return a.step < b.step; });
  return out;
}

SessionHooks& session_hooks() {
  static SessionHooks* hooks = new SessionHooks();  // never destroyed: joined from anywhere, any time
  return *hooks;
}

namespace detail_session_hooks {

// A hook is a service's code run inside the open: whatever it throws is its
// failure, never the open's.
Status run_one_hook(const SessionHook& h, CoreSession& core) {
  try {
    return h.run(core);
  } catch (const std::exception& e) {
    return fail(ErrorKind::Internal, std::string("threw: ") + e.what());
  } catch (...) {
    return fail(ErrorKind::Internal, "threw a value that is not an exception");
  }
}

}  // namespace detail_session_hooks

void run_session_hooks(const SessionHooks& hooks, HookPoint point, int step, CoreSession& core) {
  for (const auto& h : hooks.at(point)) {
    if (point == HookPoint::Open && h.step != step) continue;
    if (!h.run) continue;
    Status s = detail_session_hooks::run_one_hook(h, core);
    if (!s) {
      log::warn(kCoreLogTarget, "open hook failed",
                {{"step", h.step}, {"hook", h.name}, {"error", format_qv_error(s.error())}});
    }
  }
}

}  // namespace qv::session
