// The formats of a share link: what the account server keeps (a salt, a
// password verifier, the content key wrapped under the password, the sealed
// manifest and one sealed blob per file) and what any reader with the link
// and the password needs to open it. AES-256-GCM throughout (12-byte nonce,
// tag appended, no associated data), standard padded base64. Pure apart from
// the random draws; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/ports/file_access_port.h"

namespace qv::share {

inline constexpr std::size_t kMaxShareFiles = 64;
inline constexpr std::uint64_t kShareChunkBytes = 1u << 20;
inline constexpr std::uint64_t kShareSealedChunkBytes = kShareChunkBytes + 16;
// A blob's upload reports its progress every this many chunks, and at its end.
inline constexpr std::uint64_t kShareProgressChunks = 8;
inline constexpr std::uint32_t kSharePbkdf2Iterations = 600'000;
inline constexpr std::uint64_t kShareDefaultLifetimeMs = 604'800'000;
inline constexpr std::size_t kShareCodeLength = 8;
inline constexpr std::size_t kSharePasswordLength = 8;
inline constexpr std::size_t kSharePasswordMin = 6;
inline constexpr std::size_t kSharePasswordMax = 10;
inline constexpr std::string_view kBase58Alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";
inline constexpr std::string_view kSharePasswordAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";

struct ShareFileEntry {
  std::string path;  // as given
  std::string name;  // the display name
  std::uint64_t size = 0;
  std::uint64_t chunks = 0;
};

std::uint64_t share_chunks_of(std::uint64_t size);
// size + 16 per chunk.
std::uint64_t share_blob_size_of(std::uint64_t size);

// `n` characters of `alphabet`, each from one random byte below the largest
// multiple of the alphabet's size (bytes above it are dropped: no bias).
std::string draw_from_alphabet(std::string_view alphabet, std::size_t n);

// InvalidArgument "share password must be 6-10 characters, got {}" outside
// that range of characters.
Status check_share_password(std::string_view password);

struct PasswordKeys {
  std::string verifier_b64;  // base64 of SHA-256 of the first half
  crypto::SecretBytes wrap_key;  // the second half
};
// PBKDF2-HMAC-SHA256 of the password and salt, 64 bytes, split in two.
PasswordKeys derive_password_keys(std::string_view password, crypto::ByteView salt,
                                  std::uint32_t iterations = kSharePbkdf2Iterations);

// base64 of the content key sealed under the wrap key with an all-zero nonce.
std::string wrap_content_key(crypto::KeyView wrap_key, crypto::KeyView content_key);

// {"app_min_version":"1","created_ms":…,"files":[{"blob_id","chunks","mime","name","size"}…]}, compact.
std::string share_manifest(const std::vector<ShareFileEntry>& files, std::int64_t created_secs);
// base64 of a fresh nonce and the manifest sealed under the content key.
std::string seal_share_manifest(crypto::KeyView content_key, std::string_view manifest);

// HKDF-SHA256 of the content key (no salt), info the share-file label and the
// decimal index.
crypto::SecretBytes share_file_key(crypto::KeyView content_key, std::size_t index);
// Chunk `j` of a file sealed into `out` (plain length + 16 bytes); its nonce
// is four zero bytes and `j` big-endian.
void seal_share_chunk_into(crypto::KeyView file_key, std::uint64_t j, crypto::ByteView plain,
                           std::span<std::uint8_t> out);

// The api base without trailing "/", then "/s/" and the id.
std::string share_link(std::string_view api_base, std::string_view share_id);

}  // namespace qv::share
