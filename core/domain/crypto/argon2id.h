// Argon2id (version 0x13, one lane) through libsodium's crypto_pwhash.
// Deliberately slow and memory-hungry: call it from a blocking thread, never
// from a runtime worker. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"

namespace qv::crypto {

inline constexpr std::size_t kArgon2SaltSize = 16;

struct Argon2idParams {
  std::uint32_t passes = 2;
  std::uint32_t memory_kib = 19456;
};

// A 32-byte key derived from `password` and `salt`. Fails with Internal and a
// short reason ("out of memory", "parameters out of range") when the library
// refuses; the caller puts that reason into its own message.
Result<SecretBytes> argon2id_derive_32(ByteView password, std::span<const std::uint8_t, kArgon2SaltSize> salt,
                                       Argon2idParams params = {});

}  // namespace qv::crypto
