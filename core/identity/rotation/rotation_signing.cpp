/*
 * Builds the bytes that a rotation signature covers. The recipients are put into a canonical CBOR
 * array, and only its SHA-256 digest enters the message, so the recipients' share stays the same
 * size however many there are. The removed device id, the one input that can be refused, is parsed
 * before the parts are joined.
 */
#include "core/identity/rotation/rotation_signing.h"

#include <algorithm>
#include <vector>

#include "core/domain/crypto/labels.h"
#include "core/domain/crypto/sha256.h"
#include "core/domain/served_payloads.h"
#include "core/identity/rotation/rotation_cbor_internal.h"
#include "core/identity/rotation/rotation_format.h"
#include "core/identity/rotation/rotation_version.h"

namespace qv::identity {

crypto::Bytes rotation_recipients_cbor(std::span<const crypto::X25519PublicKey> recipients) {
  std::vector<crypto::X25519PublicKey> sorted(recipients.begin(), recipients.end());
  std::ranges::sort(sorted);
  crypto::Bytes out;
  // An upper bound: a CBOR array head takes at most 9 bytes, and a 32-byte string has a 2-byte
  // head. Two keys reserve 9 + 2 * 34 = 77 bytes and use 69.
  out.reserve(9 + sorted.size() * (2 + crypto::kPublicKeySize));
  detail::put_cbor_head(out, rotation_format::kMajorArray, sorted.size());
  for (const auto& key : sorted) detail::put_cbor_bytes(out, key);
  return out;
}

Result<crypto::Bytes> rotation_signing_message(const crypto::Ed25519PublicKey& predecessor,
                                               const crypto::Ed25519PublicKey& new_account_pub,
                                               std::string_view removed_device_id,
                                               const RosterVersion& new_roster_version,
                                               std::span<const crypto::X25519PublicKey> recipients) {
  // The id is signed as decoded bytes, so upper and lower case hex give the same message.
  auto removed = parse_device_id_hex(removed_device_id);
  if (!removed) return std::unexpected(std::move(removed.error()));
  const crypto::Bytes version = rotation_version_bytes(new_roster_version);
  const crypto::Sha256Digest recipients_digest = crypto::sha256_digest(rotation_recipients_cbor(recipients));

  const std::string_view label = crypto::labels::kAccountRotationSignature;
  crypto::Bytes out;
  out.reserve(label.size() + 3 * 32 + version.size() + recipients_digest.size());
  // The parts follow one another without separators, so their order is part of the signed format.
  out.insert(out.end(), label.begin(), label.end());
  out.insert(out.end(), predecessor.begin(), predecessor.end());
  out.insert(out.end(), new_account_pub.begin(), new_account_pub.end());
  out.insert(out.end(), removed->begin(), removed->end());
  out.insert(out.end(), version.begin(), version.end());
  out.insert(out.end(), recipients_digest.begin(), recipients_digest.end());
  return out;
}

}  // namespace qv::identity
