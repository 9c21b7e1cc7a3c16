/*
 * Derives the control-seal key with a single HKDF expand, and picks the direction byte by
 * comparing the two exchange values.
 */
#include "core/domain/wire/key/control_seal_key.h"

#include <algorithm>

#include "core/domain/crypto/hkdf.h"
#include "core/domain/crypto/labels.h"

namespace qv::wire {

crypto::SecretBytes control_seal_key(crypto::KeyView prk, crypto::ByteView context) {
  const crypto::ByteView label = crypto::as_bytes(crypto::labels::kControlSeal);
  // The info holds no secret; a plain buffer is enough.
  crypto::Bytes info;
  info.reserve(label.size() + context.size());
  info.insert(info.end(), label.begin(), label.end());
  // Label first, context second, nothing between them: any other layout changes every derived key.
  info.insert(info.end(), context.begin(), context.end());
  return crypto::hkdf_expand_32(prk, info);
}

Result<std::uint8_t> control_seal_direction(ExchangeValue mine, ExchangeValue peer) {
  // The bytes are unsigned, so 80 00… against 01 00… gives 1 here, and 0 at the other end, where
  // the arguments are swapped.
  const auto order = std::lexicographical_compare_three_way(mine.begin(), mine.end(), peer.begin(), peer.end());
  if (order == 0) return fail(ErrorKind::CertInvalid, "control-seal exchange values are equal");
  return order > 0 ? std::uint8_t{1} : std::uint8_t{0};
}

}  // namespace qv::wire
