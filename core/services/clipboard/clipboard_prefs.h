// clipboard_prefs.json as the core open reads it ({"enabled": bool},
// required).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qv::clipboard {

inline constexpr std::string_view kClipboardPrefsFile = "clipboard_prefs.json";

struct ClipboardPrefs {
  bool enabled = false;
  friend bool operator==(const ClipboardPrefs&, const ClipboardPrefs&) = default;
};

std::expected<ClipboardPrefs, std::string> decode_clipboard_prefs(std::string_view text);

// {"enabled":true} or {"enabled":false}.
std::string encode_clipboard_prefs(const ClipboardPrefs& prefs);

}  // namespace qv::clipboard
