// Names and texts the key store freezes. The passphrase setting and its
// default must never change: every version 1 key store file ever written is
// sealed under a key derived from them.
#pragma once

#include <string_view>

namespace qv::identity::names {

inline constexpr std::string_view kKeystoreFile = "keystore.bin";
// The copy of a version 1 file that a re-key to the OS key store replaced.
inline constexpr std::string_view kKeystoreBackupFile = "keystore.bin.v1";

// The setting that holds the version 1 passphrase (an environment variable).
// Unset or empty: the default below. Never logged.
inline constexpr char kKeystorePassphraseEnv[] = "QV_KEYSTORE_PASSPHRASE";
// The default passphrase: 29 printable ASCII characters.
inline constexpr std::string_view kDefaultKeystorePassphrase = "quorvane.keystore.v1/default!";
static_assert(kDefaultKeystorePassphrase.size() == 29);

// Failure texts of the store's locks.
inline constexpr std::string_view kKeystoreLock = "keystore lock poisoned";
inline constexpr std::string_view kKeystoreSaveLock = "keystore save lock poisoned";

}  // namespace qv::identity::names
