// The shell half that needs no window: the managed CoreState, the async
// runtime the asynchronous commands run on, and the application handle the
// events go to. One per program; the desktop program and the headless command
// host each build one and hand every front-end call to dispatch_command.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.h"
#include "core/platform/runtime/plain_thread.h"
#include "core/platform/wifi_power/wifi_power_nm.h"
#include "core/ports/ble/ble_radio_maker.h"
#include "core/services/discovery/discovery_timings.h"
#include "core/services/sessions/timeouts/session_timeouts.h"
#include "desktop/clipboard/clipboard_desk.h"
#include "desktop/commands/invoke.h"
#include "desktop/commands/firewall_checks.h"
#include "desktop/commands/program_output.h"
#include "desktop/commands/system_tools.h"
#include "desktop/events/app_handle.h"
#include "desktop/state/core_calls.h"
#include "desktop/state/core_state.h"

namespace qv::desktop {

class ShellExecutor;

// Starts a detached thread named `name` running `body`, with the plain-thread
// stack (QV_MIN_STACK, else 2 MiB). An error's text is the system's reason
// alone; the body has not run then.
using ThreadStarter = std::function<Status(std::string_view name, PlainThread::Body body)>;

// The real starter (PlainThread, detached).
Status start_detached_thread(std::string_view name, PlainThread::Body body);

// The environment the data folder is chosen from (tests give their own).
struct DataFolderEnv {
  std::optional<std::string> qv_data_home;
  std::optional<std::string> xdg_data_home;
  std::optional<std::string> home;

  // QV_DATA_HOME, XDG_DATA_HOME and HOME of this process.
  static DataFolderEnv from_process();
};

// QV_DATA_HOME when not empty, else XDG_DATA_HOME when not empty, else HOME +
// "/.local/share" when HOME is not empty, each joined with
// "com.quorvane.app"; with none of them the relative "quorvane-data".
std::filesystem::path data_folder_for(const DataFolderEnv& env);

struct ShellOptions {
  ThreadStarter start_thread = start_detached_thread;  // offload threads
  // The system programs get_os_device_name asks, each within its bound.
  ProgramRunner run_program = [](const std::string& program, const std::vector<std::string>& args) {
    return run_program_output(program, args);
  };
  DataFolderEnv env = DataFolderEnv::from_process();
  // The bounds every transfer session of the core new_core opens waits by.
  sessions::SessionTimeouts session_timeouts{};
  // And the bounds of its discovery.
  discovery::DiscoveryTimings discovery_timings{};
  // And those of its LAN data client, control lines and data server.
  core::LanBounds lan_bounds{};
  // The clock every timer of that core reads; null: the system clock.
  const Clock* clock = nullptr;
  // The Wi-Fi radio open_wifi_settings switches on, made on the offload thread.
  std::function<std::shared_ptr<platform::WifiPower>()> wifi_power = [] {
    return std::shared_ptr<platform::WifiPower>(platform::make_network_manager_wifi_power());
  };
  // The radio every core new_core opens gives its BLE link; empty: none
  // (start_ble_control then answers that the control plane is not running).
  ports::BleRadioMaker ble_radio;
  // The system clipboard and what its integration shares; the default has no
  // system clipboard (a headless host).
  std::shared_ptr<clipboard::ClipboardDesk> clipboard = std::make_shared<clipboard::ClipboardDesk>();
  // Where the system and firewall commands find their programs and read the
  // machine's state.
  SystemTools tools = SystemTools::from_process();
  // The firewall check's probe cache and its one prompt at a time.
  std::shared_ptr<FirewallChecks> firewall = std::make_shared<FirewallChecks>();
};

class DesktopShell {
 public:
  explicit DesktopShell(std::shared_ptr<AppHandle> app, ShellOptions options = {});
  // Runs the async tasks already queued, then stops the runtime's threads.
  // Offload threads are never joined: they hold what they need.
  ~DesktopShell();
  DesktopShell(const DesktopShell&) = delete;
  DesktopShell& operator=(const DesktopShell&) = delete;

  CoreState& state() { return *state_; }
  // A handle for work that may outlive the shell (offload threads are never
  // joined).
  std::shared_ptr<CoreState> state_handle() const { return state_; }
  const std::shared_ptr<AppHandle>& app() const { return app_; }
  const ShellOptions& options() const { return options_; }
  ShellExecutor& executor() { return *executor_; }

 private:
  std::shared_ptr<AppHandle> app_;
  ShellOptions options_;
  std::shared_ptr<CoreState> state_ = std::make_shared<CoreState>();
  std::unique_ptr<ShellExecutor> executor_;
};

// Runs the command named by the message: answers a synchronous command before
// it returns, moves an asynchronous one onto the shell's async runtime and
// returns at once. True when the name is a command this program has a handler
// for. For an unknown name, or a command without a handler yet, the message is
// dropped unanswered and false returned: the host then rejects the call with
// "Command {name} not found" (unknown_command_text).
// Called on the framework's delivery thread; never waits for the network.
bool dispatch_command(DesktopShell& shell, InvokeMessage message);

// "Command {name} not found".
std::string unknown_command_text(std::string_view name);

}  // namespace qv::desktop
