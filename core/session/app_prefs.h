// The device-wide settings record and its stored form, app_settings.json.
// Pure; thread-safe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/error.h"

namespace qv::session {

inline constexpr std::string_view kAppSettingsFile = "app_settings.json";

// The app PIN as stored: never the PIN itself, only a salted slow hash.
struct PinRecord {
  std::string salt;  // 32 lower-case hex digits (16 random bytes)
  std::string hash;  // 64 lower-case hex digits (app_pin_kdf)
  std::uint32_t failures = 0;       // consecutive failed checks, stops at 2^32-1
  std::uint64_t locked_until = 0;   // Unix seconds before which every check is refused; 0: not locked
  friend bool operator==(const PinRecord&, const PinRecord&) = default;
};

struct AppPrefs {
  std::optional<std::uint32_t> auto_lock_minutes;  // none: auto-lock off
  bool presence_online = true;
  bool read_receipts = false;
  std::optional<PinRecord> pin;
  friend bool operator==(const AppPrefs&, const AppPrefs&) = default;
};

// Compact JSON, keys in the order auto_lock_minutes, presence_online,
// read_receipts, pin (null or {salt, hash, failures, locked_until}).
std::string serialize_app_prefs(const AppPrefs& prefs);

// The lenient stored form: keys in any order, unknown keys skipped, the
// positional array form (at most four elements, missing ones at their
// defaults), `pin` needing `salt` and `hash`. Fails with a short text on a
// repeated key, a wrong type, trailing text or a `pin` without salt or hash.
std::expected<AppPrefs, std::string> parse_app_prefs(std::string_view text);

}  // namespace qv::session
