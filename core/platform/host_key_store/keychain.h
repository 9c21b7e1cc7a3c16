// The system keychain as generic-password items: one item per name, holding
// 32 bytes, found by the two attributes service "com.quorvane.keystore" and
// account = the item name. On Linux this is the Secret Service (libsecret,
// the user's default collection). Internal to the host key store wrap;
// no glib or libsecret type appears here.
//
// Every call is a blocking D-Bus round trip. Thread-safe.
#pragma once

#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"

namespace qv::platform {

// The item's data. Fails with Keystore and the Secret Service's own message,
// or "no such item".
Result<crypto::SecretBytes> keychain_get(std::string_view item_name);

// Creates the item or replaces the data of the existing one.
Status keychain_set(std::string_view item_name, crypto::ByteView data);

// Deletes the item; a missing item or a failure is ignored.
void keychain_delete(std::string_view item_name);

// Set, read back and delete the probe item once per process; true when the
// read gave back exactly what was set.
bool keychain_probe();

}  // namespace qv::platform
