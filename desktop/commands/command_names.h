// The names of the front-end commands: one row each, in the order the shell's
// command table lists them (its own commands first, then those of the
// transfer, account and social areas and of the desktop integration). The
// front end calls them by these exact byte strings.
//
// QV_COMMAND_NAMES(X) expands X(name) once per command; it gives the
// `CommandId` enumerators and the name table, so the two cannot drift.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

// clang-format off
#define QV_COMMAND_NAMES(X) \
  X(new_core) \
  X(get_init_state) \
  X(debug_snapshot) \
  X(core_version) \
  X(tls_cert_fingerprint) \
  X(list_devices) \
  X(wipe_account) \
  X(create_account) \
  X(account_state) \
  X(discard_unclaimed_account) \
  X(sign_out_everywhere) \
  X(request_delete_account_otp) \
  X(delete_account) \
  X(get_account_id) \
  X(get_device_id) \
  X(get_self_cert) \
  X(has_account) \
  X(can_enroll) \
  X(get_os_device_name) \
  X(set_device_display_name) \
  X(keystore_backend) \
  X(local_path_offers) \
  X(open_wifi_settings) \
  X(accept_incoming) \
  X(accept_nearby_incoming) \
  X(app_pin_set) \
  X(auto_delete_days) \
  X(auto_lock_minutes) \
  X(begin_pairing) \
  X(begin_pairing_from_qr) \
  X(begin_pairing_over_ble) \
  X(ble_begin_connect) \
  X(ble_plane_state) \
  X(cancel_pairing) \
  X(cancel_transfer) \
  X(choose_transfer_path) \
  X(clear_app_pin) \
  X(clear_staged_cache) \
  X(confirm_pairing_sas) \
  X(create_nearby_send_session) \
  X(create_nearby_send_session_ble) \
  X(create_send_session) \
  X(decline_transfer) \
  X(end_quick_share) \
  X(get_committed_offset) \
  X(get_download_dir) \
  X(get_nearby_device_id) \
  X(get_nearby_tls_fingerprint) \
  X(get_pairing_qr) \
  X(get_run_in_background) \
  X(is_nearby_discovering) \
  X(is_nearby_visible) \
  X(list_unified_devices) \
  X(local_radios) \
  X(local_visible_code) \
  X(mark_transfer_seen) \
  X(open_path) \
  X(pause_transfer) \
  X(peer_wifi_capabilities) \
  X(presence_online) \
  X(quick_share_begin_from_code) \
  X(quick_share_begin_from_scan) \
  X(quick_share_cancel) \
  X(quick_share_confirm_sas) \
  X(quick_share_show) \
  X(read_file_meta) \
  X(read_receipts) \
  X(register_nearby_listeners) \
  X(register_peer_phase_listener) \
  X(register_unified_listeners) \
  X(reject_incoming) \
  X(rescan_nearby) \
  X(reset_download_dir) \
  X(respond_peer_wifi_consent) \
  X(resume_transfer) \
  X(retry_connect) \
  X(retry_send) \
  X(retry_transfer) \
  X(reveal_in_folder) \
  X(saved_file_exists) \
  X(set_app_foreground) \
  X(set_app_pin) \
  X(set_auto_delete_days) \
  X(set_auto_lock_minutes) \
  X(set_ble_visible) \
  X(set_download_dir) \
  X(set_nearby_visible) \
  X(set_presence_online) \
  X(set_read_receipts) \
  X(set_run_in_background) \
  X(set_send_file_path) \
  X(set_send_file_paths) \
  X(stage_text) \
  X(start_ble_control) \
  X(start_nearby_discovery) \
  X(start_receiver) \
  X(start_transfer) \
  X(stop_ble_control) \
  X(stop_nearby_discovery) \
  X(stop_receiver) \
  X(storage_usage) \
  X(transfer_history_clear) \
  X(transfer_history_delete) \
  X(unpair_device) \
  X(verify_app_pin) \
  X(accept_enrollment_invite) \
  X(accept_enrollment_invite_replacing_account) \
  X(approve_joiner) \
  X(approve_joiner_ble) \
  X(avatar_photo_pick) \
  X(begin_enrollment_from_code) \
  X(begin_enrollment_from_qr) \
  X(begin_enrollment_over_ble) \
  X(begin_enrollment_over_ble_qr) \
  X(cancel_enrollment_join) \
  X(clear_device_avatar) \
  X(clear_signal_server) \
  X(clear_user_avatar) \
  X(confirm_recovery_phrase) \
  X(decline_enrollment_invite) \
  X(enrollment_invite_info) \
  X(enrollment_offer_ble_qr) \
  X(enrollment_offer_code) \
  X(enrollment_offer_qr) \
  X(get_server_roster) \
  X(invite_device_to_account) \
  X(is_discovering) \
  X(recover_account) \
  X(recovery_phrase_status) \
  X(register_enrollment_listener) \
  X(register_with_server) \
  X(remove_device) \
  X(remove_handle) \
  X(request_change_primary_otp) \
  X(request_handle_otp) \
  X(request_recovery_otp) \
  X(request_remove_handle_otp) \
  X(request_reset_code) \
  X(reset_account) \
  X(resolve_handle) \
  X(reveal_recovery_phrase) \
  X(revoke_device_on_server) \
  X(server_link_status) \
  X(set_device_avatar_preset) \
  X(set_primary_handle) \
  X(set_server_url) \
  X(set_signal_server) \
  X(set_user_avatar_preset) \
  X(start_discovery) \
  X(start_enroll_discovery) \
  X(start_enrollment_offer) \
  X(start_enrollment_offer_ble) \
  X(stop_discovery) \
  X(stop_enroll_discovery) \
  X(stop_enrollment_offer) \
  X(stop_enrollment_offer_ble) \
  X(sync_now) \
  X(verify_handle_otp) \
  X(answer_nearby_friend) \
  X(ask_nearby_friend) \
  X(block_user) \
  X(bluetooth_settings_supported) \
  X(cancel_transfer_offer) \
  X(claim_username) \
  X(clipboard_choose_save_folder) \
  X(clipboard_copy_entry_to_device) \
  X(clipboard_copy_text) \
  X(clipboard_files_auto_sync) \
  X(clipboard_forget_save_folder) \
  X(clipboard_history) \
  X(clipboard_history_delete) \
  X(clipboard_history_set_pinned) \
  X(clipboard_history_text) \
  X(clipboard_is_enabled) \
  X(clipboard_read_text) \
  X(clipboard_save_folder) \
  X(clipboard_save_pick) \
  X(clipboard_save_to_folder) \
  X(clipboard_set_enabled) \
  X(clipboard_set_files_auto_sync) \
  X(create_group) \
  X(create_transfer_offer) \
  X(create_transfer_offer_to_device) \
  X(decline_mailbox_batch) \
  X(delete_group) \
  X(error_journal_append) \
  X(error_journal_path) \
  X(error_journal_read) \
  X(fetch_mailbox_item) \
  X(friends_snapshot) \
  X(get_friend_device_acl) \
  X(grant_settings_supported) \
  X(journal_level) \
  X(leave_group) \
  X(list_friend_devices) \
  X(list_friend_requests) \
  X(list_friends) \
  X(list_group_sends) \
  X(list_groups) \
  X(list_mailbox) \
  X(list_mailbox_batches) \
  X(list_transfer_history) \
  X(open_bluetooth_settings) \
  X(open_external) \
  X(open_grant_settings) \
  X(open_system_settings) \
  X(os_notify) \
  X(permission_status) \
  X(refresh_groups) \
  X(register_clipboard_listener) \
  X(register_friend_listener) \
  X(register_nearby_friend_listener) \
  X(register_transfer_offer_listener) \
  X(resolve_user) \
  X(respond_friend_request) \
  X(respond_transfer_offer) \
  X(respond_transfer_offer_to_device) \
  X(retry_offer_send) \
  X(send_friend_request) \
  X(send_offer_files_via_mailbox) \
  X(send_to_friend) \
  X(send_to_friend_device) \
  X(send_to_friend_via_mailbox) \
  X(send_to_group) \
  X(send_via_mailbox) \
  X(set_friend_auto_accept) \
  X(set_friend_device_acl) \
  X(set_friend_label) \
  X(set_journal_level) \
  X(share_create) \
  X(share_list) \
  X(share_revoke) \
  X(start_presence_heartbeat) \
  X(stop_presence_heartbeat) \
  X(take_deep_link) \
  X(unblock_user) \
  X(unfriend) \
  X(update_group) \
  X(firewall_open_ports) \
  X(firewall_status) \
  X(open_firewall_settings) \
// clang-format on

namespace qv::desktop {

// The enumerators count up from 0 in list order: `new_core` is 0, `get_init_state` is 1,
// `open_firewall_settings` is 240. The value doubles as an index, both into `kCommandNames` and
// into the handler rows of `CommandTable`, so no enumerator may be given a value of its own. A row
// put in the middle of the list renumbers those after it, which means a number is only good within
// one build; anything kept or sent elsewhere should use the name.
enum class CommandId : std::uint16_t {
#define QV_COMMAND_ENUM(name) name,
  QV_COMMAND_NAMES(QV_COMMAND_ENUM)
#undef QV_COMMAND_ENUM
};

// Expands the same list as the enum, so entry i is the text of the enumerator with value i.
// `#name` turns the bare identifier into a string literal, and the array's element type and size
// are deduced from the entries. The views point at literals, which live as long as the program, so
// copies of them may be kept freely.
inline constexpr std::array kCommandNames = {
#define QV_COMMAND_TEXT(name) std::string_view(#name),
    QV_COMMAND_NAMES(QV_COMMAND_TEXT)
#undef QV_COMMAND_TEXT
};

// Taken from the array, so it follows the list by itself. It also sizes the sorted id array behind
// `find_command`.
inline constexpr std::size_t kCommandCount = kCommandNames.size();
// Length of `new_core`, `sync_now` and `unfriend`. `find_command` turns away anything shorter
// before it looks at the index, so a 7-byte command added without lowering this bound could not be
// found; the length check below stops the build first.
inline constexpr std::size_t kShortestCommandName = 8;
// Length of `accept_enrollment_invite_replacing_account`. The index's `start` array gets two
// entries more than this (44, for lengths 0 to 43), because a lookup of length n also reads entry
// n + 1. Raise it together with a longer name.
inline constexpr std::size_t kLongestCommandName = 42;

// The way back from `find_command`. The index is not range checked, so `id` must be a real
// enumerator: a number of 241 or more cast to `CommandId` would read past the table.
constexpr std::string_view command_name(CommandId id) { return kCommandNames[static_cast<std::size_t>(id)]; }

// The command of exactly `name` (bytes compared, no folding or trimming), or
// none. Looks at the names of `name`'s length only; allocates nothing.
std::optional<CommandId> find_command(std::string_view name);

namespace command_names_check {

// Sorting brings equal names side by side, so comparing neighbours is enough to find a repeat. It
// matters because a lookup returns the first match in its slice, and a second command of the same
// name could never be reached.
consteval bool all_unique() {
  // A copy, since the table itself is constant and its order must go on matching `CommandId`.
  auto sorted = kCommandNames;
  std::sort(sorted.begin(), sorted.end());
  return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

// Holds the list to the two bounds that `find_command` rejects by. A 43-byte name would still be
// sorted into the index, yet every lookup of it would end at the length test.
consteval bool all_lengths_in_range() {
  return std::all_of(kCommandNames.begin(), kCommandNames.end(), [](std::string_view n) {
    return n.size() >= kShortestCommandName && n.size() <= kLongestCommandName;
  });
}

// Digits and capitals are refused as well as other bytes: `send_2` or `Send` would fail. Where the
// underscores stand is not checked, and an empty name would pass here, as there is no character to
// object to; the length check is what rules that out.
consteval bool all_lower_snake_ascii() {
  return std::all_of(kCommandNames.begin(), kCommandNames.end(), [](std::string_view n) {
    return std::all_of(n.begin(), n.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
  });
}

// Evaluated by the compiler in every source that includes this header, at no cost at run time.
// Adding or removing a row breaks the build until the number here, and in the message, is changed
// too. A count of this size also fits the 16-bit ids and positions that the name index stores.
static_assert(kCommandCount == 241, "the front end's command table has 241 names");
static_assert(all_unique(), "command names must be unique");
// The message repeats the two bounds as plain text, so it has to be edited by hand when either of
// them moves.
static_assert(all_lengths_in_range(), "command names are 8 to 42 bytes");
static_assert(all_lower_snake_ascii(), "command names are lower snake case ASCII");

}  // namespace command_names_check

}  // namespace qv::desktop
