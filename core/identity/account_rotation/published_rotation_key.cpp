/*
 * Signs a device's X25519 key with its Ed25519 seed and carries both as two base64 parts joined by
 * a dot. Parsing checks form and sizes only, so a parsed key proves nothing until
 * rotation_key_verifies accepts it under the device's public key.
 */
#include "core/identity/account_rotation/published_rotation_key.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/labels.h"

namespace qv::identity {
namespace {

constexpr std::string_view kFieldPrefix = "x25519.";

// Signing and verifying both build their bytes here and so cannot drift apart. The label in front
// keeps a signature the device made over other data from passing as one over this key.
crypto::Bytes publication_message(const crypto::X25519PublicKey& key) {
  const auto label = crypto::as_bytes(crypto::labels::kRotationKeyPublication);
  // Sized once and filled: GCC 12 misreads the growth of an insert here as a
  // copy past the label's end.
  crypto::Bytes m(label.size() + key.size());
  std::ranges::copy(label, m.begin());
  std::ranges::copy(key, m.begin() + static_cast<std::ptrdiff_t>(label.size()));
  return m;
}

QvError malformed(std::string_view why) {
  return QvError(ErrorKind::Protocol, fmt::format("published rotation key: {}", why));
}

template <std::size_t N>
Result<crypto::ByteArray<N>> decode_part(std::string_view text, std::string_view name) {
  auto bytes = crypto::base64_decode(text);
  if (!bytes) return std::unexpected(malformed(fmt::format("{} is not base64", name)));
  // Has to precede the copy: out holds exactly N bytes, and a longer input would be written past
  // its end.
  if (bytes->size() != N) {
    return std::unexpected(malformed(fmt::format("{} must be {} bytes, got {}", name, N, bytes->size())));
  }
  crypto::ByteArray<N> out;
  std::ranges::copy(*bytes, out.begin());
  return out;
}

}  // namespace

// Device "ab12" gives "x25519.ab12".
std::string rotation_key_field_name(std::string_view device_id) {
  return fmt::format("{}{}", kFieldPrefix, device_id);
}

PublishedRotationKey sign_rotation_key(const crypto::X25519PublicKey& key, crypto::KeyView device_seed) {
  return PublishedRotationKey{key, crypto::ed25519_sign(publication_message(key), device_seed)};
}

std::string encode_published_rotation_key(const PublishedRotationKey& published) {
  return fmt::format("{}.{}", crypto::base64_encode(published.key), crypto::base64_encode(published.signature));
}

Result<PublishedRotationKey> parse_published_rotation_key(std::string_view text) {
  // The base64 alphabet has no dot, so the first one ends the key. Any further dot falls into the
  // signature part.
  const auto dot = text.find('.');
  if (dot == std::string_view::npos) return std::unexpected(malformed("no signature"));
  auto key = decode_part<crypto::kPublicKeySize>(text.substr(0, dot), "key");
  if (!key) return std::unexpected(key.error());
  auto sig = decode_part<crypto::kSignatureSize>(text.substr(dot + 1), "signature");
  if (!sig) return std::unexpected(sig.error());
  return PublishedRotationKey{*key, *sig};
}

bool rotation_key_verifies(const PublishedRotationKey& published, const crypto::Ed25519PublicKey& device_public) {
  return crypto::ed25519_verify_strict(device_public, publication_message(published.key), published.signature);
}

}  // namespace qv::identity
