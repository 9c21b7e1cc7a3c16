// What building and opening an envelope share: the key wrap and the metadata
// key, so the two sides cannot drift apart.
#pragma once

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"

namespace qv::transfer::mailbox_detail {

// HKDF-SHA256 (zero salt) of the X25519 secret Z, info = wrap label ‖ E ‖ R.
crypto::SecretBytes mailbox_wrap_key(const crypto::SecretBytes& shared, const crypto::X25519PublicKey& ephemeral,
                                     const crypto::X25519PublicKey& recipient);
// Wrap label ‖ R: the associated data of the wrapped file key.
crypto::Bytes mailbox_wrap_aad(const crypto::X25519PublicKey& recipient);
// derive_file_key of the file key and the fixed metadata tag.
crypto::SecretBytes mailbox_meta_key(const crypto::SecretBytes& file_key);

inline void put_u32_be(std::uint8_t* out, std::uint32_t v) {
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}

}  // namespace qv::transfer::mailbox_detail
