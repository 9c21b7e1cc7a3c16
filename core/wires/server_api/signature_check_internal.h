// Tests only: checking a base64 signature over a statement the test wrote out
// by hand, so the test does not share the code under test's writer.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/sha256.h"

namespace qv::wires::testing {

// True when `sig_b64` is a valid signature of `message` by `pub`.
inline bool verifies(const crypto::Ed25519PublicKey& pub, std::string_view message, std::string_view sig_b64) {
  auto sig = crypto::base64_decode(sig_b64);
  if (!sig || sig->size() != crypto::kSignatureSize) return false;
  crypto::Ed25519Signature s;
  std::copy(sig->begin(), sig->end(), s.begin());
  return crypto::ed25519_verify_strict(pub, crypto::as_bytes(message), s);
}

inline std::string sha256_hex(std::string_view text) {
  return crypto::hex_lower(crypto::sha256_digest(crypto::as_bytes(text)));
}

}  // namespace qv::wires::testing
