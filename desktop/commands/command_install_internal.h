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
// The pairing commands.
void install_pairing_commands(CommandTable& t);
// The six quick-share commands.
void install_quick_share_commands(CommandTable& t);
// start_discovery, stop_discovery, is_discovering.
void install_lan_discovery_commands(CommandTable& t);
// remove_device.
void install_device_removal_commands(CommandTable& t);
// create_account, account_state, discard_unclaimed_account, sign_out_everywhere,
// request_delete_account_otp, delete_account, wipe_account.
void install_account_lifecycle_commands(CommandTable& t);
// register_with_server, server_link_status, revoke_device_on_server, sync_now.
void install_account_commands(CommandTable& t);
// set_signal_server, set_server_url, clear_signal_server.
void install_signal_commands(CommandTable& t);
// The BLE control-plane commands and begin_pairing_over_ble.
void install_ble_commands(CommandTable& t);

// peer_wifi_capabilities and respond_peer_wifi_consent.
void install_peer_wifi_commands(CommandTable& t);

class DesktopShell;
// The shell's peer Wi-Fi link and consent listeners, and the core's sink
// handed again to the registered adapter (register_unified_listeners).
void install_peer_wifi_listeners(DesktopShell& shell);

// The send-session commands and read_file_meta.
void install_send_commands(CommandTable& t);
// Pause, resume, cancel, the path answers and retry_send.
void install_transfer_control_commands(CommandTable& t);
// The receiver, the consent answers and get_committed_offset.
void install_receive_commands(CommandTable& t);
// saved_file_exists, open_path, reveal_in_folder.
void install_saved_file_commands(CommandTable& t);
// storage_usage, clear_staged_cache, run in background, local_radios.
void install_storage_commands(CommandTable& t);

// register_peer_phase_listener and retry_connect.
void install_device_radio_commands(CommandTable& t);

// set_app_foreground.
void install_lifecycle_commands(CommandTable& t);
// local_path_offers and open_wifi_settings.
void install_path_offer_commands(CommandTable& t);

// The friend commands: requests, the list, blocking, labels, access lists.
void install_friends_commands(CommandTable& t);
// list_groups, refresh_groups, create/update/delete/leave_group, send_to_group,
// list_group_sends.
void install_groups_commands(CommandTable& t);
// send_via_mailbox, send_to_friend_via_mailbox, list_mailbox, list_mailbox_batches,
// decline_mailbox_batch, fetch_mailbox_item.
void install_mailbox_commands(CommandTable& t);
// share_create, share_list, share_revoke.
void install_share_commands(CommandTable& t);
// The e-mail handle commands, request_handle_otp to resolve_handle.
void install_handle_commands(CommandTable& t);
// The recovery phrase, recover_account and reset_account.
void install_recovery_commands(CommandTable& t);
// The user's and the devices' avatars.
void install_avatar_commands(CommandTable& t);
// Adding a device: the offers, the joins and enroll discovery; it installs
// the account invite commands too.
void install_enrollment_commands(CommandTable& t);
void install_account_invite_commands(CommandTable& t);
// The clipboard sharing, history and system clipboard commands.
void install_clipboard_commands(CommandTable& t);
// The clipboard save-folder commands.
void install_clip_save_folder_commands(CommandTable& t);
// The error journal commands.
void install_journal_commands(CommandTable& t);
// The permission, settings, link, notification and staged-text commands.
void install_system_commands(CommandTable& t);
// firewall_status, firewall_open_ports, open_firewall_settings.
void install_firewall_commands(CommandTable& t);
// send_to_friend, send_to_friend_device.
void install_friend_send_commands(CommandTable& t);
// presence_commands.cpp: start_presence_heartbeat, stop_presence_heartbeat.
void install_presence_commands(CommandTable& t);
// create_transfer_offer, create_transfer_offer_to_device.
void install_transfer_offer_commands(CommandTable& t);
// respond_transfer_offer, respond_transfer_offer_to_device, cancel_transfer_offer,
// retry_offer_send, send_offer_files_via_mailbox.
void install_offer_answer_commands(CommandTable& t);
// ask_nearby_friend, answer_nearby_friend.
void install_nearby_friend_commands(CommandTable& t);

}  // namespace qv::desktop
