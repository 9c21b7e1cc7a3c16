// The auto-delete window and its stored form, retention_prefs.json:
// {"auto_delete_days":N} or {"auto_delete_days":null}. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qv::session {

inline constexpr std::string_view kRetentionPrefsFile = "retention_prefs.json";

std::string serialize_retention_prefs(std::optional<std::uint32_t> days);

// A stored 0 or null, or an empty object, reads as none (off); any other
// number is the window, without an upper bound. Other keys are skipped beside
// "auto_delete_days", and refused without it (a damaged key name). Fails with
// a short text on malformed input.
std::expected<std::optional<std::uint32_t>, std::string> parse_retention_prefs(std::string_view text);

}  // namespace qv::session
