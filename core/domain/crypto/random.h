// Random bytes from the operating system's secure source (through libsodium,
// which reads getrandom(2) on Linux). The source failing is unrecoverable: the
// process ends with "OS CSPRNG must be available". Thread-safe; never blocks
// once the kernel's pool is initialised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"

namespace qv::crypto {

// Fills `out` with random bytes.
void random_bytes(std::span<std::uint8_t> out);

template <std::size_t N>
ByteArray<N> random_array() {
  ByteArray<N> out;
  random_bytes(out);
  return out;
}

// `size` random bytes held as a secret.
SecretBytes random_secret(std::size_t size);

// The 16 random bytes that seed a recovery phrase.
SecretBytes recovery_entropy();

}  // namespace qv::crypto
