// The proof by which an envelope names its sending device. Anyone who knows a
// recipient key can seal an envelope for it, so a sender device id inside one
// means nothing on its own: the sending device signs, with its Ed25519 key,
// the recipient key and what fixes the file's contents and place, and the
// reader keeps the id only when the signature verifies under the key the
// verified roster holds for that device. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/transfer/file_meta.h"

namespace qv::transfer {

// label ‖ recipient key ‖ raw file id ‖ full_sha ‖ file_offset u64 BE
// ‖ assembled_sha (32 bytes, only for a remainder).
crypto::Bytes mailbox_sender_message(const crypto::X25519PublicKey& recipient, const FileId& file_id,
                                     const crypto::Sha256Digest& full_sha, std::uint64_t file_offset,
                                     const std::optional<crypto::Sha256Digest>& assembled_sha);

// Standard Base64 of the device's signature over that message.
std::string sign_mailbox_sender(crypto::KeyView device_seed, crypto::ByteView message);

// Whether `from_sig` (standard Base64) is the signature of `device_key` over
// `message`; false for anything that does not decode to 64 bytes.
bool mailbox_sender_verifies(const crypto::Ed25519PublicKey& device_key, crypto::ByteView message,
                             std::string_view from_sig);

}  // namespace qv::transfer
