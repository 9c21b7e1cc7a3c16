// The recovery escrow: the 32-byte account seed sealed under a key derived
// from the recovery phrase's entropy, as the account server keeps it. The
// server can never open it; the phrase alone is useless without it.
//
// The blob, big-endian: "QVRE", version 1, salt (16), nonce (12), blob_version
// (u64), then the ChaCha20-Poly1305 ciphertext of the seed with its tag (48);
// the 41-byte header is the associated data. 89 bytes as sealed here.
// Pure (apart from the random source); thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"

namespace qv::recovery {

inline constexpr std::size_t kEscrowHeaderSize = 41;
inline constexpr std::size_t kEscrowSealedSize = kEscrowHeaderSize + 32 + 16;
// The most the server keeps for one escrow.
inline constexpr std::size_t kEscrowCapBytes = 4096;

// HKDF-SHA256 (salt, entropy as key material, the recovery-wrap label as info), 32 bytes.
crypto::SecretBytes recovery_wrap_key(crypto::ByteView entropy, crypto::ByteView salt);

// A fresh salt and nonce for every seal. Internal "recovery escrow blob
// exceeds the server's 4 KiB cap" when the blob would not fit `cap_bytes`.
Result<crypto::Bytes> seal_recovery_escrow(crypto::ByteView entropy, crypto::KeyView account_seed,
                                           std::uint64_t blob_version, std::size_t cap_bytes = kEscrowCapBytes);

// The account seed, or nothing for every fault alike: a length outside 42 to
// `cap_bytes`, another magic or version, a tag that does not verify, a
// plaintext that is not 32 bytes. The blob_version is authenticated, not
// compared with anything.
std::optional<crypto::SecretBytes> open_recovery_escrow(crypto::ByteView blob, crypto::ByteView entropy,
                                                        std::size_t cap_bytes = kEscrowCapBytes);

// The blob_version of the next upload, as signed 64-bit values: the larger
// of `now_secs` and the stored version + 1 (saturating at 2^63 - 1), or of
// `now_secs` and 1 when nothing was uploaded from this device yet.
std::uint64_t next_escrow_version(std::optional<std::uint64_t> stored, std::int64_t now_secs);

}  // namespace qv::recovery
