// clipboard_prefs.json as the core open reads it ({"enabled": bool},
// required), and the clipboard state it seeds. The writer comes with the
// clipboard service.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/domain/named_mutex.h"

namespace qv::clipboard {

inline constexpr std::string_view kClipboardPrefsFile = "clipboard_prefs.json";

struct ClipboardPrefs {
  bool enabled = false;
  friend bool operator==(const ClipboardPrefs&, const ClipboardPrefs&) = default;
};

std::expected<ClipboardPrefs, std::string> decode_clipboard_prefs(std::string_view text);

struct ClipState {
  ClipboardPrefs prefs;
};

struct ClipboardStores {
  NamedMutex<ClipState> state{"clip state lock"};
};

// Builds the clipboard state from the preferences.
void load_clip_state(ClipboardStores& stores, const ClipboardPrefs& prefs);

}  // namespace qv::clipboard
