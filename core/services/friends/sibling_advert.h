// The key and associated data under which a device's id is sealed for the
// other devices of its account on the LAN (a dark sibling advert): every
// device of the account derives the same key from the secret they all hold,
// and a receiver tries the previous, the current and the next advert epoch.
// Pure; thread-safe.
#pragma once

#include <cstdint>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"

namespace qv::friends {

// Seconds per advert epoch.
inline constexpr std::uint64_t kSiblingAdvertEpochSecs = 300;

// HKDF-SHA256 of the account's shared 32-byte secret: extract without a salt,
// expand with the sibling advert label to 32 bytes.
crypto::SecretBytes sibling_advert_key(crypto::KeyView account_secret);
// The label's bytes, then `epoch` as eight big-endian bytes.
crypto::Bytes sibling_advert_aad(std::uint64_t epoch);
// The advert epoch of a time in whole seconds since the Unix epoch.
inline std::uint64_t sibling_advert_epoch(std::uint64_t unix_secs) { return unix_secs / kSiblingAdvertEpochSecs; }

}  // namespace qv::friends
