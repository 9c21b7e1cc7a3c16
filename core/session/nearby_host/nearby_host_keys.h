// The keys and ids the control service derives for the send paths: the
// transfer key of a cert-link session (the same on both ends whichever side
// computes it) and the id of a relayed transfer.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/transfer/file_meta.h"

namespace qv::nearby {

// HKDF-SHA256(salt, shared) expanded with the label and the two devices'
// SHA-256 digests, smaller first.
crypto::SecretBytes cert_link_transfer_key(crypto::KeyView shared_secret, const crypto::ByteArray<16>& salt,
                                           const crypto::ByteArray<32>& device_a, const crypto::ByteArray<32>& device_b);

// None for no files; else the first 16 bytes of SHA-256(label, 0, text, 0,
// the last file's id) and the files' total size (saturating).
std::optional<std::pair<crypto::ByteArray<16>, std::uint64_t>> relay_transfer_id(
    std::string_view text, const std::vector<transfer::FileMeta>& files);

}  // namespace qv::nearby
