/*
 * Builds the pieces of a share from one content key. The password yields a verifier and a wrap
 * key, and the wrap key seals the content key; the content key seals the manifest directly and,
 * through HKDF, gives each file index its own key for that file's chunks. The functions share no
 * state, so the caller carries keys and indexes from one to the next.
 */
#include "core/services/share/share_format.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/domain/crypto/aes_gcm.h"
#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/hkdf.h"
#include "core/domain/crypto/labels.h"
#include "core/domain/crypto/pbkdf2.h"
#include "core/domain/crypto/random.h"
#include "core/domain/crypto/sha256.h"
#include "core/domain/utf8.h"

namespace qv::share {

// Adding the remainder test instead of rounding up first cannot overflow. 2097229 bytes give 2 + 1
// = 3 chunks, and an empty file gives 0.
std::uint64_t share_chunks_of(std::uint64_t size) { return size / kShareChunkBytes + (size % kShareChunkBytes != 0); }

std::uint64_t share_blob_size_of(std::uint64_t size) { return size + 16 * share_chunks_of(size); }

std::string draw_from_alphabet(std::string_view alphabet, std::size_t n) {
  const std::size_t size = alphabet.size();
  // With 58 characters, 255 % 58 is 23 and the limit 232, four full rounds. The alphabet must hold
  // 1 to 255 characters: none would divide by zero, and more would make the limit 0 and the loop
  // endless.
  const std::size_t limit = 255 - (255 % size);
  std::string out;
  std::array<std::uint8_t, 32> pool{};
  while (out.size() < n) {
    crypto::random_bytes(pool);
    for (std::uint8_t b : pool) {
      if (out.size() == n) break;
      if (b < limit) out.push_back(alphabet[b % size]);
    }
  }
  return out;
}

Status check_share_password(std::string_view password) {
  std::size_t chars = 0;
  // Counts UTF-8 sequences, not bytes, so six two-byte characters pass as 6. The minimum step of 1
  // keeps the loop moving when a length of 0 comes back.
  for (std::size_t at = 0; at < password.size(); ++chars)
    at += std::max<std::size_t>(1, utf8_sequence_length(password, at));
  if (chars < kSharePasswordMin || chars > kSharePasswordMax)
    return std::unexpected(QvError(ErrorKind::InvalidArgument, "share password must be " +
                                                                   std::to_string(kSharePasswordMin) + "-" +
                                                                   std::to_string(kSharePasswordMax) +
                                                                   " characters, got " + std::to_string(chars)));
  return {};
}

PasswordKeys derive_password_keys(std::string_view password, crypto::ByteView salt, std::uint32_t iterations) {
  const auto derived = crypto::pbkdf2_hmac_sha256(password, salt, iterations, 64);
  // The verifier hashes only the first half, so the wrap key is never an input to it.
  const auto digest = crypto::sha256_digest(derived.view().first(32));
  return {crypto::base64_encode(digest), crypto::SecretBytes::copy_of(derived.view().subspan(32, 32))};
}

std::string wrap_content_key(crypto::KeyView wrap_key, crypto::KeyView content_key) {
  // The nonce is fixed, so a wrap key may seal only one content key. Wrapping another one needs a
  // new salt, or GCM would repeat a nonce under the same key.
  return crypto::base64_encode(crypto::aes256gcm_seal(wrap_key, crypto::AesGcmNonce{}, content_key));
}

std::string share_manifest(const std::vector<ShareFileEntry>& files, std::int64_t created_secs) {
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < files.size(); ++i)
    list.push_back({{"blob_id", std::to_string(i)},
                    {"chunks", files[i].chunks},
                    {"mime", "application/octet-stream"},
                    {"name", files[i].name},
                    {"size", files[i].size}});
  const nlohmann::json m = {{"app_min_version", "1"}, {"created_ms", created_secs * 1000}, {"files", std::move(list)}};
  // With `replace`, a file name that is not valid UTF-8 gets replacement characters instead of
  // making dump throw.
  return m.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string seal_share_manifest(crypto::KeyView content_key, std::string_view manifest) {
  const auto nonce = crypto::random_array<crypto::kAesGcmNonceSize>();
  const auto sealed = crypto::aes256gcm_seal(content_key, nonce, crypto::as_bytes(manifest));
  // The nonce goes in front, so a reader takes the first 12 bytes off before opening the rest.
  crypto::Bytes out(nonce.begin(), nonce.end());
  out.insert(out.end(), sealed.begin(), sealed.end());
  return crypto::base64_encode(out);
}

crypto::SecretBytes share_file_key(crypto::KeyView content_key, std::size_t index) {
  // A separate key per index lets every file number its chunk nonces from 0 without repeating a
  // key and nonce pair.
  const std::string info = std::string(crypto::labels::kShareFileKey) + std::to_string(index);
  const auto prk = crypto::hkdf_sha256_extract(std::nullopt, content_key);
  return crypto::hkdf_sha256_expand(prk.key(), crypto::as_bytes(info), 32);
}

void seal_share_chunk_into(crypto::KeyView file_key, std::uint64_t j, crypto::ByteView plain,
                           std::span<std::uint8_t> out) {
  crypto::AesGcmNonce nonce{};
  // Chunk 258 sets nonce[10] to 1 and nonce[11] to 2.
  for (int b = 0; b < 8; ++b) nonce[4 + b] = static_cast<std::uint8_t>(j >> (56 - 8 * b));
  crypto::aes256gcm_seal_into(file_key, nonce, plain, out);
}

std::string share_link(std::string_view api_base, std::string_view share_id) {
  while (api_base.ends_with('/')) api_base.remove_suffix(1);
  // A base of "host//" and the id "ab" give "host/s/ab".
  return std::string(api_base) + "/s/" + std::string(share_id);
}

}  // namespace qv::share
