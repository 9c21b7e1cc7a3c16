/*
 * Builds the one table that says how each command runs, and hands it out read-only. Installers
 * fill it through four setters, each writing a whole row: a mode and the function that goes with
 * it. `dispatch_command` later picks its path by the mode and calls that function.
 */
#include <mutex>

#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"

namespace qv::desktop {

// Overwrites the row, so if two installers name the same id the later one wins without notice.
void CommandTable::sync(CommandId id, SyncHandler h) {
  rows_[static_cast<std::size_t>(id)] = CommandRow{CommandMode::Sync, h, nullptr};
}

void CommandTable::async(CommandId id, AsyncPrepare p) {
  rows_[static_cast<std::size_t>(id)] = CommandRow{CommandMode::Async, nullptr, p};
}

// Takes the same handler type as `sync`; only the mode differs, and it makes the dispatcher post
// the call to the shell's executor.
void CommandTable::in_task(CommandId id, SyncHandler h) {
  rows_[static_cast<std::size_t>(id)] = CommandRow{CommandMode::InTask, h, nullptr};
}

// The handler decides per call: it returns either the finished answer or work for an offload
// thread.
void CommandTable::sync_or_offload(CommandId id, QuickPrepare p) {
  rows_[static_cast<std::size_t>(id)] = CommandRow{CommandMode::SyncOrOffload, nullptr, nullptr, p};
}

const CommandTable& command_table() {
  // Initialised once, on the first call, even if several threads arrive together.
  static const CommandTable table = [] {
    CommandTable t;
    install_builtin_commands(t);
    install_core_commands(t);
    install_identity_commands(t);
    install_settings_commands(t);
    install_deep_link_commands(t);
    install_nearby_commands(t);
    install_pairing_commands(t);
    install_ble_commands(t);
    install_peer_wifi_commands(t);
    install_send_commands(t);
    install_transfer_control_commands(t);
    install_receive_commands(t);
    install_saved_file_commands(t);
    install_storage_commands(t);
    install_lifecycle_commands(t);
    install_path_offer_commands(t);
    install_device_radio_commands(t);
    install_lan_discovery_commands(t);
    install_device_removal_commands(t);
    install_account_lifecycle_commands(t);
    install_account_commands(t);
    install_signal_commands(t);
    install_quick_share_commands(t);
    install_friends_commands(t);
    install_groups_commands(t);
    install_mailbox_commands(t);
    install_share_commands(t);
    install_handle_commands(t);
    install_recovery_commands(t);
    install_avatar_commands(t);
    install_enrollment_commands(t);
    install_clipboard_commands(t);
    install_clip_save_folder_commands(t);
    install_journal_commands(t);
    install_system_commands(t);
    install_firewall_commands(t);
    install_friend_send_commands(t);
    install_presence_commands(t);
    install_transfer_offer_commands(t);
    install_offer_answer_commands(t);
    install_nearby_friend_commands(t);
    return t;
  }();
  return table;
}

}  // namespace qv::desktop
