// The install functions of the command families, one per handler file; the
// command table calls each once.
#pragma once

namespace qv::desktop {

class CommandTable;

// core_version, get_os_device_name and the other commands that need no core.
void install_builtin_commands(CommandTable& t);
// new_core, get_init_state, debug_snapshot, tls_cert_fingerprint, list_devices.
void install_core_commands(CommandTable& t);
// The identity commands.
void install_identity_commands(CommandTable& t);
// Settings, app PIN, retention, download folder, transfer history, and the
// listener registrations that carry their notices.
void install_settings_commands(CommandTable& t);
// take_deep_link.
void install_deep_link_commands(CommandTable& t);
// Nearby visibility and scan, and list_unified_devices.
void install_nearby_commands(CommandTable& t);
// set_app_foreground.
void install_lifecycle_commands(CommandTable& t);
// local_path_offers and open_wifi_settings.
void install_path_offer_commands(CommandTable& t);

}  // namespace qv::desktop
