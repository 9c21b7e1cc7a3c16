// The file `qv-invoke --timeouts FILE` reads: one JSON object whose members
// shorten (or lengthen) the session bounds of the core the host opens, e.g.
//   {"blocked_hold": 3000, "heal_backoff_first": 100, "consent_cap": 4}
// Each key is a bound's own name (for_each_bound); each value a whole number
// >= 0, milliseconds for a wait, a count for a count. Bounds the file does
// not name keep their defaults.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/domain/error.h"
#include "core/services/sessions/timeouts/session_timeouts.h"

namespace qv::invoke {

// InvalidArgument "{why}" for text that is not such an object: "not a JSON
// object", "unknown bound \"{key}\"", "bound \"{key}\" must be a whole
// number >= 0".
Result<sessions::SessionTimeouts> parse_session_timeouts(std::string_view text);
// Io "read {path}: cannot open the file"; then the parse.
Result<sessions::SessionTimeouts> read_session_timeouts(const std::filesystem::path& path);

}  // namespace qv::invoke
