/*
 * Derives the shared secret, tags, MACs and joined salts from the key and value bytes the caller
 * passes in. HKDF infos and MAC messages are built by appending fields in one fixed order, so two
 * devices get equal results only when they feed the same fields in that order. Nothing is kept
 * between calls, and only the X25519 path reports an error.
 */
#include "core/services/control/control_keys.h"

#include <algorithm>

#include <sodium.h>

#include "core/domain/crypto/hkdf.h"
#include "core/domain/crypto/hmac.h"
#include "core/domain/crypto/labels.h"
#include "core/domain/crypto/x25519.h"

namespace qv::control {
namespace detail_control_keys {

// Most significant byte first: 0x0102 is appended as six zero bytes, then 01, then 02.
void put_u64_be(crypto::Bytes& out, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace detail_control_keys

using namespace detail_control_keys;

crypto::SecretBytes ed25519_seed_to_scalar(crypto::KeyView seed) {
  crypto::SecretBytes digest(crypto_hash_sha512_BYTES);
  crypto_hash_sha512(digest.mutable_view().data(), seed.data(), seed.size());
  return crypto::SecretBytes::copy_of(digest.view().first(32));
}

Result<crypto::SecretBytes> x25519_from_ed25519(crypto::KeyView own_seed, const crypto::Ed25519PublicKey& peer_pub) {
  crypto::X25519PublicKey montgomery{};
  // sodium_init returns 1 when the library is already set up, so only a negative value counts as
  // failure. It shares the error of a peer key that does not convert.
  if (sodium_init() < 0 || crypto_sign_ed25519_pk_to_curve25519(montgomery.data(), peer_pub.data()) != 0) {
    return fail(ErrorKind::InvalidArgument, "offer seal: bad account pubkey: not a usable Edwards point");
  }
  const crypto::SecretBytes scalar = ed25519_seed_to_scalar(own_seed);
  return crypto::x25519_shared_secret(scalar.key(), montgomery);
}

crypto::ByteArray<8> hkdf_label_tag_epoch(std::string_view label, crypto::KeyView key, crypto::ByteView value32,
                                          crypto::ByteView extra, std::uint64_t epoch) {
  crypto::Bytes info(label.begin(), label.end());
  info.insert(info.end(), value32.begin(), value32.end());
  put_u64_be(info, epoch);
  info.insert(info.end(), extra.begin(), extra.end());
  const crypto::SecretBytes prk = crypto::hkdf_sha256_extract(std::nullopt, key);
  const crypto::SecretBytes okm = crypto::hkdf_sha256_expand(prk.key(), info, 8);
  crypto::ByteArray<8> tag{};
  std::copy_n(okm.view().begin(), 8, tag.begin());
  return tag;
}

crypto::Sha256Digest seal_salt_advert_mac(crypto::KeyView pairing_key, const crypto::Ed25519PublicKey& device_pub,
                                          std::uint64_t fresh, crypto::ByteView half) {
  const std::string_view label = crypto::labels::kSealSaltAdvert;
  crypto::Bytes msg(label.begin(), label.end());
  msg.insert(msg.end(), device_pub.begin(), device_pub.end());
  put_u64_be(msg, fresh);
  msg.insert(msg.end(), half.begin(), half.end());
  return crypto::hmac_sha256(pairing_key, msg);
}

bool verify_mac32(crypto::KeyView pairing_key, const crypto::Ed25519PublicKey& device_pub, crypto::ByteView half,
                  std::uint64_t fresh, crypto::ByteView mac) {
  // The length is settled first, so an empty or cut-off MAC is refused before any HMAC is
  // computed.
  if (mac.size() != 32) return false;
  return crypto::equal_ct(mac, seal_salt_advert_mac(pairing_key, device_pub, fresh, half));
}

crypto::Bytes join_seal_salts(crypto::ByteView own_half, crypto::ByteView peer_half) {
  if (peer_half.empty()) return crypto::Bytes(own_half.begin(), own_half.end());
  // Sorting makes the result independent of which half is called own: halves starting 05 and 03
  // join with the 03 half first on both devices. Equal halves join to the same bytes either way.
  const bool peer_first = std::lexicographical_compare(peer_half.begin(), peer_half.end(), own_half.begin(),
                                                       own_half.end());
  const crypto::ByteView lo = peer_first ? peer_half : own_half;
  const crypto::ByteView hi = peer_first ? own_half : peer_half;
  crypto::Bytes out(lo.begin(), lo.end());
  out.insert(out.end(), hi.begin(), hi.end());
  return out;
}

}  // namespace qv::control
