// What a window event means: closing the main window hides it while a tray
// exists (and quitting is not asked for), closing quick send always hides it,
// and focus changes are kept for the pasteboard integration.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace qv::desktop {

extern std::atomic<bool> tray_installed;
extern std::atomic<bool> window_focused;
extern std::atomic<std::uint64_t> last_focus_change_ms;
// Set when the system's local-network policy refused a peer link; a window
// gaining focus clears it (the user may have just granted access).
extern std::atomic<bool> local_network_refused;

enum class WindowEvent { CloseRequested, FocusGained, FocusLost, Other };

enum class WindowAction { None, LetClose, Hide, RequestQuit };

struct WindowEventOutcome {
  bool prevent_close = false;
  WindowAction action = WindowAction::None;
};

// `quit_on_close` is the data folder's "quit-on-close" setting; `now_ms` the
// wall clock.
WindowEventOutcome on_window_event(std::string_view label, WindowEvent event, bool quit_on_close, std::uint64_t now_ms);

}  // namespace qv::desktop
