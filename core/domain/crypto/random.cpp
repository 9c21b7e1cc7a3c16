/*
 * Fills caller buffers and new secrets through one function, which makes sure libsodium is set up
 * before it draws.
 */
#include "core/domain/crypto/random.h"

#include <sodium.h>

#include "core/domain/crypto/sodium_internal.h"

namespace qv::crypto {

void random_bytes(std::span<std::uint8_t> out) {
  detail::ensure_sodium();
  // An empty span opens no draw scope.
  if (out.empty()) return;
  detail::RandomDrawScope scope;
  randombytes_buf(out.data(), out.size());
}

SecretBytes random_secret(std::size_t size) {
  SecretBytes s(size);
  random_bytes(s.mutable_view());
  return s;
}

SecretBytes recovery_entropy() { return random_secret(kRecoveryEntropySize); }

}  // namespace qv::crypto
