// The tray: a StatusNotifierItem (libayatana-appindicator3) with its menu
// ("Quick send", "Show window", "Quit"), and the paste progress drawn on it.
// The indicator takes icon files, so every icon is written as a PNG under
// $XDG_RUNTIME_DIR/quorvane-<pid>/, a new name each time. Main thread only,
// except `post` and the painter, which are thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/domain/error.h"
#include "desktop/app/app_context.h"
#include "desktop/app/tray_ring.h"

namespace qv::desktop {

inline constexpr std::string_view kTrayLogTarget = "quorvane_desktop_lib::tray";
inline constexpr std::string_view kTrayId = "main-tray";

struct TrayActions {
  std::function<void()> quick_send;
  std::function<void()> show_window;
  std::function<void()> quit;
};

class Tray {
 public:
  // Fails with the reason when no StatusNotifierWatcher is on the session bus
  // (unless `need_watcher` is false, as the tests have it).
  static Result<std::unique_ptr<Tray>> build(const RgbaIcon& icon, TrayActions actions, bool need_watcher = true);
  ~Tray();

  // Applies one update on the main thread.
  void apply(const TrayPasteUpdate& update);
  // Queues an update for the "tray-paint" thread, which draws the ring and
  // hands the result to the main loop; updates keep their order.
  void post(TrayPasteUpdate update);

  // What the menu shows: "<id>|<text>|<enabled>" per item, "---" for a separator.
  std::vector<std::string> menu_rows() const;
  // The icon file the indicator shows now, and whether it is the ring.
  std::string icon_file() const;
  bool showing_progress() const;
  // The menu item's action, as a click would run it (tests).
  void activate(const std::string& id);

  struct Impl;

 private:
  void show_painted(const struct PaintedUpdate& painted);
  explicit Tray(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::desktop
