#include "desktop/app/setup_app.h"

#include "core/obs/log.h"
#include "desktop/app/quit_guard.h"
#include "desktop/app/window_events.h"
#include "desktop/events/clipboard_events.h"
#include "desktop/events/event_bridge.h"
#include "desktop/events/event_names.h"
#include "desktop/peer_wifi/nm/nm_peer_wifi_platform.h"
#if QV_SIMULATED_PEER_WIFI
#include "testing/peer_wifi_sim/sim_from_env.h"
#endif

namespace qv::desktop {
namespace {

constexpr std::string_view kSetupLogTarget = "quorvane_desktop_lib::setup";

class ShellQuitHost final : public QuitHost {
 public:
  explicit ShellQuitHost(Shell& s) : shell_(s) {}
  void exit_app(int status) override { shell_.quit(status); }
  bool show_quit_dialog(std::function<void(std::string_view)> answer) override { return shell_.show_quit_dialog(std::move(answer)); }

 private:
  Shell& shell_;
};

// 3-4. The file provider's socket and its FUSE program; fetch reports become
// the page's paste progress, the tray's ring and a failed paste's event.
std::unique_ptr<fileprovider::FileProviderSetup> start_file_provider(const SetupCore& core, Tray* tray) {
  clipboard::PasteProgressSinks sinks;
  if (AppHandle* app = core.app) {
    sinks.emit_progress = [app](const std::string& payload) { emit_event_json(*app, event::onClipboardPasteProgress, payload); };
    sinks.clip_paste_failed = [app](const std::string& clip_id) { emit_clipboard_failed(*app, clip_id, "clip-paste-failed"); };
  }
  if (tray) sinks.tray = [tray](const clipboard::PasteTrayUpdate& u) { tray->post(tray_update_of(u)); };
  return fileprovider::FileProviderSetup::start(fpipc::make_core_clip_streams(core.session), std::move(sinks), {},
                                                core.paste_mount);
}

}  // namespace

TrayPasteUpdate tray_update_of(const clipboard::PasteTrayUpdate& update) {
  if (update.clear) return TrayRestore{};
  std::vector<PasteItem> items;
  items.reserve(update.entries.size());
  for (const auto& e : update.entries) items.push_back({e.name, e.total, e.bytes});
  return TrayProgress{truncate_with_ellipsis(items), update.percent};
}

void request_quit(Shell& shell) {
  // The host outlives the dialog: one per shell, for the life of the process.
  static std::unique_ptr<ShellQuitHost> host;
  if (!host) host = std::make_unique<ShellQuitHost>(shell);
  quit_guard().request_quit(*host);
}

SetupOutcome setup_app(Shell& shell, const AppContext& context, const SetupCore& core) {
  SetupOutcome out;
  // 1. The tray.
  if (!context.default_icon) {
    log::warn(kTrayLogTarget, "tray unavailable: no bundled window icon");
    log::warn(kSetupLogTarget, "tray unavailable: not installed");
  } else {
    Shell* s = &shell;
    TrayActions actions{
        [s] { s->show_window("quicksend"); },
        [s] { s->show_window("main"); },
        [s] { request_quit(*s); },
    };
    auto tray = Tray::build(*context.default_icon, std::move(actions));
    if (tray) {
      out.tray = std::move(*tray);
      tray_installed = true;
    } else {
      log::warn(kSetupLogTarget, "tray unavailable: " + tray.error().text);
    }
  }
  // 2. The paste service: on Linux a file manager's folder action runs
  // `quorvane-desktop --paste-into FOLDER`, which reaches this program over
  // the single-instance socket; nothing to register with the desktop.
  log::info(kSetupLogTarget, "\"Paste from quorvane\" is the file manager's folder action (--paste-into)");
  // 3-4. Without FUSE the program goes on: clips then paste through the save folder.
  if (core.session) out.file_provider = start_file_provider(core, out.tray.get());
  // 5-6. The direct Wi-Fi adapter over NetworkManager, when it runs (its
  // start-up clean-up runs on a thread of its own); else none.
  // The end-to-end tests give the program a simulated group over a veth pair
  // instead (QV_PEER_WIFI_VETH, as QV_BLE_HUB gives it the simulated radio).
  bool simulated = false;
#if QV_SIMULATED_PEER_WIFI
  simulated = testing::register_veth_peer_wifi_from_env();
  if (simulated) log::info(kSetupLogTarget, "peer-wifi: the simulated veth platform QV_PEER_WIFI_VETH names");
#endif
  if (!simulated && !register_network_manager_peer_wifi()) {
    log::info(kSetupLogTarget, "peer-wifi: NetworkManager is not running; no direct Wi-Fi adapter");
  }
  // 7. Location authorisation: nothing to ask on Linux.
  // 8. The running-transfer reports, whatever window sends them.
  shell.on_app_event(std::string(kRunningTransfersEvent), [](std::string_view, const std::string& payload) { quit_guard().on_report(payload); });
  // 9.
  return out;
}

}  // namespace qv::desktop
