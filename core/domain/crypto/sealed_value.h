// Sealed values: JSON values that the account's devices keep on the account
// server without the server being able to read them (synced group records,
// synced profile fields). The sealed form is {"s": base64(nonce || ciphertext
// || tag)}, ChaCha20-Poly1305 under a key derived from the account's 32-byte
// secret and the domain's label, with associated data that binds the domain
// and the place the value is stored (the caller's context bytes, the name of
// the synced field), so a value copied to another field or domain never opens.
//
// Keys are derived afresh for every seal and every opening; nothing is cached.
// Every function is pure apart from the random nonce, and thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/labels.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"

namespace qv::crypto {

// A constant record naming one use of sealed values.
struct SealDomain {
  std::string_view label;      // mixed into the key and the associated data
  std::string_view name;       // prefixes every error message of the domain
  std::size_t max_length = 0;  // the longest "s" text, in bytes, that opening accepts
};

inline constexpr SealDomain kGroupSyncDomain{labels::kGroupSyncSeal, "group sync", 32768};
inline constexpr SealDomain kProfileSealDomain{labels::kProfileSyncSeal, "profile seal", 8192};
// A contact's access list alone may hold 256 device ids.
inline constexpr SealDomain kContactSyncDomain{labels::kContactSyncSeal, "contact sync", 65536};

// The one member of the sealed form.
inline constexpr std::string_view kSealedMember = "s";

// HKDF-SHA256 of `secret` with no salt and `label` as info, 32 bytes.
SecretBytes sealed_value_key(std::string_view label, KeyView secret);

// `label`, one zero byte, then `context`.
Bytes sealed_value_aad(std::string_view label, ByteView context);

// The sealed form of `value`: its compact JSON (members in key order) sealed
// under a fresh random nonce. Fails with Internal "{name}: serialize: {fault}"
// when the value cannot be written as JSON (a text that is not UTF-8). The
// random source never fails here: its failure ends the process.
Result<nlohmann::json> seal_value(const SealDomain& domain, ByteView context, const nlohmann::json& value,
                                  KeyView secret);

// The value that was sealed. Every failure is returned, first met first:
//   CertInvalid "{name}: not a sealed value"        no object with a text "s"
//   CertInvalid "{name}: sealed value is {n} chars" "s" longer than the domain allows (n in bytes)
//   CertInvalid "{name}: base64: {fault}"
//   CertInvalid "{name}: blob is {n} bytes"          fewer than 13 bytes
//   VerificationFailed "AEAD open failed"           wrong key, domain, context or bytes
//   CertInvalid "{name}: plaintext json: {fault}"   not one JSON value (nesting
//                                                   beyond 128 levels and repeated
//                                                   object keys are refused)
Result<nlohmann::json> open_sealed_value(const SealDomain& domain, ByteView context, const nlohmann::json& sealed,
                                         KeyView secret);

}  // namespace qv::crypto
