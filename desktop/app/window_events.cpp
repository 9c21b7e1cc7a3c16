#include "desktop/app/window_events.h"

namespace qv::desktop {

std::atomic<bool> tray_installed{false};
std::atomic<bool> window_focused{false};
std::atomic<std::uint64_t> last_focus_change_ms{0};
std::atomic<bool> local_network_refused{false};

WindowEventOutcome on_window_event(std::string_view label, WindowEvent event, bool quit_on_close, std::uint64_t now_ms) {
  switch (event) {
    case WindowEvent::CloseRequested:
      if (label == "main") {
        if (!tray_installed.load() || quit_on_close) return {true, WindowAction::RequestQuit};
        return {true, WindowAction::Hide};
      }
      if (label == "quicksend") return {true, WindowAction::Hide};
      return {false, WindowAction::LetClose};
    case WindowEvent::FocusGained:
    case WindowEvent::FocusLost:
      window_focused.store(event == WindowEvent::FocusGained);
      last_focus_change_ms.store(now_ms);
      if (event == WindowEvent::FocusGained) local_network_refused.store(false);
      return {};
    case WindowEvent::Other:
      return {};
  }
  return {};
}

}  // namespace qv::desktop
