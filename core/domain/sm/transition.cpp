/*
 * Formats state changes and stale events as debug log lines, each built from one record that is
 * already complete. Both writers shorten ids through the same character-based clip, while role and
 * cause go out whole.
 */
#include "core/domain/sm/transition.h"

#include "core/domain/sm/sm_names.h"
#include "core/obs/log.h"
#include "core/obs/text_clip.h"

namespace qv::sm {
namespace {

// Ids in log lines are cut by characters, never inside a UTF-8 sequence.
std::string_view clip(std::string_view text, std::size_t chars) {
  // The count is in characters, so sixteen two-byte characters keep 32 bytes.
  return text.substr(0, utf8_prefix_bytes(text, chars));
}

}  // namespace

std::string state_text(std::optional<std::string_view> state) {
  // An empty name still gives "Some()", so only nullopt reads as no row.
  if (!state) return "None";
  std::string out = "Some(";
  out += *state;
  out += ')';
  return out;
}

void log_transition(const TransitionRecord& r) {
  log::debug(kLogTarget, kTransitionMessage,
             {{"sm", r.sm},
              {"id", clip(r.id, kLoggedIdChars)},
              {"role", std::string_view(r.role)},
              {"session", clip(r.session, kLoggedSessionChars)},
              {"from", state_text(r.from)},
              {"to", state_text(r.to)},
              {"held_ms", r.held_ms},
              {"cause", std::string_view(r.cause)}});
}

void log_stale(const StaleRecord& r) {
  log::debug(kLogTarget, kStaleMessage,
             {{"sm", r.sm},
              {"id", clip(r.id, kLoggedIdChars)},
              {"session", clip(r.session, kLoggedSessionChars)},
              {"stale", true},
              {"cause", std::string_view(r.cause)}});
}

}  // namespace qv::sm
