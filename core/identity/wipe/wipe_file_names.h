// The data-folder files the local wipe deletes by name, in the order it
// deletes them. The stores behind most of them belong to other areas, which
// keep these names for the files they write.
#pragma once

#include <array>
#include <string_view>

#include "core/identity/files/identity_file_format.h"
#include "core/identity/keystore/keystore_names.h"
#include "core/identity/views/account_views.h"

namespace qv::identity::wipe_files {

// The backup first: it is a copy of the secrets under the passphrase key.
inline constexpr std::array<std::string_view, 2> kKeystoreFiles = {names::kKeystoreBackupFile, names::kKeystoreFile};

// The account's stores, deleted after their memory was reset, then the marker.
inline constexpr std::array<std::string_view, 15> kAccountFiles = {
    "contacts.json",       "friend_labels.json",   "groups.json",      "group_sends.json",
    "transfer_history.json", "pending_sends.json", "answered_offers.json", "shares.json",
    "roster.bin",          "rotations.bin",        files::kAccountIdFile, "lan_addr_book.json",
    "proven_devices.json", "server_link.json",     kAccountUnfinishedFile,
};

// Files named this prefix and at least one more character.
inline constexpr std::string_view kFriendDevicesPrefix = "friend_devices.";

inline constexpr std::array<std::string_view, 2> kLateFiles = {files::kSelfCertFile, "pairings.bin"};

// Only for the causes that reset the device-level preferences.
inline constexpr std::array<std::string_view, 3> kPreferenceFiles = {"app_settings.json", "retention_prefs.json",
                                                                     "clipboard_prefs.json"};

}  // namespace qv::identity::wipe_files
