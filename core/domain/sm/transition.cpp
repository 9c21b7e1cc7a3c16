#include "core/domain/sm/transition.h"

#include "core/domain/sm/sm_names.h"
#include "core/domain/sm/sm_text_internal.h"
#include "core/obs/log.h"

namespace qv::sm {

std::string state_text(std::optional<std::string_view> state) {
  if (!state) return "None";
  std::string out = "Some(";
  out += *state;
  out += ')';
  return out;
}

void log_transition(const TransitionRecord& r) {
  log::debug(kLogTarget, kTransitionMessage,
             {{"sm", r.sm},
              {"id", detail::cut_chars(r.id, kLoggedIdChars)},
              {"role", std::string_view(r.role)},
              {"session", detail::cut_chars(r.session, kLoggedSessionChars)},
              {"from", state_text(r.from)},
              {"to", state_text(r.to)},
              {"held_ms", r.held_ms},
              {"cause", std::string_view(r.cause)}});
}

void log_stale(const StaleRecord& r) {
  log::debug(kLogTarget, kStaleMessage,
             {{"sm", r.sm},
              {"id", detail::cut_chars(r.id, kLoggedIdChars)},
              {"session", detail::cut_chars(r.session, kLoggedSessionChars)},
              {"stale", true},
              {"cause", std::string_view(r.cause)}});
}

}  // namespace qv::sm
