// What the system commands read and start on a Linux desktop: the state of
// the permissions quorvane depends on, the settings panels that grant them,
// web links and text staged as a file.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/command_error.h"
#include "desktop/commands/system_tools.h"

namespace qv::desktop {

// The permission keys, in the order permission_status lists them; exactly
// these name the panes of open_system_settings.
inline constexpr std::string_view kPermissionKeys[] = {"notifications", "local-network", "bluetooth", "camera"};

// "denied" when rfkill blocks every Bluetooth radio it lists under the root's
// /sys/class/rfkill, else "granted" when `has_adapter` finds a BlueZ
// adapter, else "unknown".
std::string_view bluetooth_permission(const SystemTools& tools, const std::function<bool()>& has_adapter);
// "granted" when a video device node under the root's /dev can be opened,
// "denied" when there are some and none can, "unknown" without any.
std::string_view camera_permission(const SystemTools& tools);
// The four rows {key, status} as a JSON array.
std::string permission_rows_json(const SystemTools& tools, const std::function<bool()>& has_adapter);
// Whether BlueZ lists an adapter on the system bus (false without a bus).
bool bluez_has_adapter();

// A settings panel as each desktop's settings program names it; an empty
// name: that program has no such panel.
struct SettingsPanel {
  std::string_view gnome;  // gnome-control-center PANEL
  std::string_view kde;    // systemsettings KCM
};
// The panel of a permission key; nothing for any other text (case counts).
std::optional<SettingsPanel> settings_panel_for(std::string_view pane);
inline constexpr SettingsPanel kGrantPanel{"wifi", "kcm_networkmanagement"};
inline constexpr SettingsPanel kBluetoothPanel{"bluetooth", "kcm_bluetooth"};
// Starts the first settings program that starts (never through a shell):
// InvalidArgument "no settings launcher" when none does.
std::expected<void, CommandError> open_settings_panel(const SystemTools& tools, const SettingsPanel& panel);
// Whether either settings program is on the search path.
bool settings_launcher_available(const SystemTools& tools);

// The program that opens links and files with the desktop's default
// application.
std::string_view open_command_new();
// The support address accepted after "mailto:" (a setting of the build).
std::string_view support_address();
// Whether open_external may hand `url` to the desktop: "https://…",
// "http://…", or "mailto:" with the support address and its query.
bool openable_url(std::string_view url);

// Writes `text` as "message.txt" (mode 0600) in a new folder
// "quorvane-text-{pid}-{ns}" of `temp`; its path, or Io "stage text: {}".
std::expected<std::filesystem::path, CommandError> stage_text_file(const std::filesystem::path& temp,
                                                                   std::string_view text);

}  // namespace qv::desktop
