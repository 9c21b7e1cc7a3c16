// The ids the control service derives for the send paths: the id of a
// relayed transfer (the cert-link transfer key is the nearby service's).
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/services/nearby/key_material.h"  // cert_link_transfer_key
#include "core/transfer/file_meta.h"

namespace qv::nearby {

// None for no files; else the first 16 bytes of SHA-256(label, 0, text, 0,
// the last file's id) and the files' total size (saturating).
std::optional<std::pair<crypto::ByteArray<16>, std::uint64_t>> relay_transfer_id(
    std::string_view text, const std::vector<transfer::FileMeta>& files);

}  // namespace qv::nearby
