// Names the operating system's key store items carry, frozen here: items written
// by one version of the program must be found by every later one.
#pragma once

#include <string_view>

namespace qv::platform::names {

// Attribute "service" of every key store item.
inline constexpr std::string_view kKeychainService = "com.quorvane.keystore";
// Attribute "account" of a key store item: this prefix, then the identifier
// (the key store's 16-byte salt) as 32 lower-case hexadecimal digits.
inline constexpr std::string_view kKeychainItemPrefix = "qv-filekey-";
// Suffix of the transient item the keychain probe writes, reads and deletes.
inline constexpr std::string_view kKeychainProbeSuffix = "probe";
// The Secret Service schema of the items. Lookups ignore it (attributes only),
// so the items are also found by a search on the two attributes alone.
inline constexpr char kSecretSchemaName[] = "com.quorvane.keystore.FileKey";
// The items' label, as a keyring browser shows it.
inline constexpr char kSecretItemLabel[] = "quorvane key store file key";

// The identifier a registered store's probe wraps its test key under.
inline constexpr std::string_view kRegisteredProbeIdentifier = "qv-probe";
// The byte every position of a probe key holds.
inline constexpr unsigned char kProbeByte = 0x5A;

inline constexpr std::string_view kHostKeyStoreLock = "host key store lock";
inline constexpr std::string_view kHostKeyStoreProbeLock = "host key store probe lock";

inline constexpr std::string_view kHostKeyStoreLogTarget = "qv::platform::host_key_store";

}  // namespace qv::platform::names
