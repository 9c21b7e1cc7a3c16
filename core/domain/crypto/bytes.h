// Byte containers shared by the crypto wrappers and the encodings. Public
// values (keys, digests, signatures, nonces) are plain arrays; secrets live in
// SecretBytes (secret_bytes.h).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace qv::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

template <std::size_t N>
using ByteArray = std::array<std::uint8_t, N>;

inline constexpr std::size_t kSha256Size = 32;
inline constexpr std::size_t kKeySize = 32;  // every symmetric key, seed and X25519 secret
inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kRecoveryEntropySize = 16;

using Sha256Digest = ByteArray<kSha256Size>;
using Ed25519PublicKey = ByteArray<kPublicKeySize>;
using Ed25519Signature = ByteArray<kSignatureSize>;
using X25519PublicKey = ByteArray<kPublicKeySize>;
using AeadNonce = ByteArray<kNonceSize>;

// A view of 32 secret bytes handed to a wrapper; the wrapper copies what it
// needs and wipes its copy before returning.
using KeyView = std::span<const std::uint8_t, kKeySize>;

// The bytes of a text, as they are (no encoding step).
inline ByteView as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace qv::crypto
