#include "desktop/app/window_events.h"

#include <gtest/gtest.h>

namespace qv::desktop {
namespace {

TEST(WindowEvents, ClosingDependsOnTheWindowTheTrayAndTheQuitSetting) {
  struct Case {
    const char* label;
    bool tray;
    bool quit_on_close;
    bool prevent;
    WindowAction action;
  };
  const Case cases[] = {
      {"main", true, false, true, WindowAction::Hide},
      {"main", false, false, true, WindowAction::RequestQuit},
      {"main", true, true, true, WindowAction::RequestQuit},
      {"quicksend", false, true, true, WindowAction::Hide},
      {"quicksend", true, false, true, WindowAction::Hide},
      {"other", true, false, false, WindowAction::LetClose},
  };
  for (const auto& c : cases) {
    tray_installed = c.tray;
    const auto out = on_window_event(c.label, WindowEvent::CloseRequested, c.quit_on_close, 5);
    EXPECT_EQ(out.prevent_close, c.prevent) << c.label << c.tray << c.quit_on_close;
    EXPECT_EQ(out.action, c.action) << c.label << c.tray << c.quit_on_close;
  }
  tray_installed = false;
}

TEST(WindowEvents, FocusIsKeptWithItsTimeAndGainingItClearsTheLocalNetworkRefusal) {
  window_focused = false;
  last_focus_change_ms = 0;
  local_network_refused = true;
  on_window_event("quicksend", WindowEvent::FocusLost, false, 100);
  EXPECT_FALSE(window_focused.load());
  EXPECT_EQ(last_focus_change_ms.load(), 100u);
  EXPECT_TRUE(local_network_refused.load()) << "losing focus keeps the refusal";
  on_window_event("main", WindowEvent::FocusGained, false, 250);
  EXPECT_TRUE(window_focused.load());
  EXPECT_EQ(last_focus_change_ms.load(), 250u);
  EXPECT_FALSE(local_network_refused.load());
  const auto other = on_window_event("main", WindowEvent::Other, true, 999);
  EXPECT_FALSE(other.prevent_close);
  EXPECT_EQ(other.action, WindowAction::None);
  EXPECT_EQ(last_focus_change_ms.load(), 250u);
}

}  // namespace
}  // namespace qv::desktop
