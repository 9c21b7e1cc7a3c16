// The message the retiring account key signs over one rotation (layout in
// rotation_format.h). Callers sign it (the rotation) or verify it (the chain
// check, the installer). Pure; thread-safe.
#pragma once

#include <span>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/identity/roster/versioned_field.h"

namespace qv::identity {

// The recipients CBOR: an array of the keys, each a 32-byte byte string,
// sorted ascending by their bytes (repeats kept). Infallible.
crypto::Bytes rotation_recipients_cbor(std::span<const crypto::X25519PublicKey> recipients);

// The signed message of a rotation whose predecessor account key is
// `predecessor`. The recipients may come in any order: they are sorted, so
// reordering a record's sealed entries keeps its signature valid.
// Fails with InvalidArgument "device_id must be 64 hex chars, got {length}" or
// "device_id is not valid hex" when `removed_device_id` is not 64 hex digits.
Result<crypto::Bytes> rotation_signing_message(const crypto::Ed25519PublicKey& predecessor,
                                               const crypto::Ed25519PublicKey& new_account_pub,
                                               std::string_view removed_device_id,
                                               const RosterVersion& new_roster_version,
                                               std::span<const crypto::X25519PublicKey> recipients);

}  // namespace qv::identity
