// The hello proof: an HMAC-SHA256 under the 16-byte secret a scanned code
// carries (the nonce of a pairing QR code, the key of a quick-share code),
// over the hello's own texts. A hello that carries it proves that its sender
// saw the code, not merely the receiver's advert. Pure; thread-safe.
#pragma once

#include <span>
#include <string_view>

#include "core/domain/crypto/bytes.h"

namespace qv::wires::pairing {

inline constexpr std::size_t kHelloProofKeySize = 16;

// HMAC-SHA256(key, label · 0 · pairing id · 0 · sEphPub · 0 · mode), the texts
// as sent.
crypto::Sha256Digest quick_share_hello_proof(std::span<const std::uint8_t, kHelloProofKeySize> key,
                                             std::string_view pairing_id, std::string_view s_eph_pub,
                                             std::string_view mode);

// Whether `quick_proof` (base64url, unpadded) is exactly the proof the key
// gives for these texts; compared in constant time. Never fails: a missing,
// malformed or short proof is false.
bool hello_proof_matches(std::span<const std::uint8_t, kHelloProofKeySize> key, std::string_view pairing_id,
                         std::string_view s_eph_pub, std::string_view mode, std::string_view quick_proof);

}  // namespace qv::wires::pairing
