/*
 * Both functions use the same label, as the HKDF info and as the head of the associated data, so
 * changing it stops devices with the old label from opening new adverts.
 */
#include "core/services/friends/sibling_advert.h"

#include "core/domain/crypto/hkdf.h"
#include "core/domain/crypto/labels.h"

namespace qv::friends {

crypto::SecretBytes sibling_advert_key(crypto::KeyView account_secret) {
  const crypto::SecretBytes prk = crypto::hkdf_sha256_extract(std::nullopt, account_secret);
  return crypto::hkdf_expand_32(prk.key(), crypto::as_bytes(crypto::labels::kSiblingAdvert));
}

crypto::Bytes sibling_advert_aad(std::uint64_t epoch) {
  const auto label = crypto::as_bytes(crypto::labels::kSiblingAdvert);
  crypto::Bytes out;
  out.reserve(label.size() + 8);
  out.assign(label.begin(), label.end());
  // The shifts run from 56 down to 0: epoch 300 (0x12C) gives six zero bytes, then 1, then 0x2C.
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(epoch >> shift));
  return out;
}

}  // namespace qv::friends
