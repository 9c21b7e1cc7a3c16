/*
 * Builds the bytes a sending device signs, signs them and checks the signature; signer and checker
 * must build the message from equal values, since one differing byte makes the check fail.
 */
#include "core/transfer/mailbox/mailbox_sender.h"

#include <algorithm>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/labels.h"

namespace qv::transfer {

crypto::Bytes mailbox_sender_message(const crypto::X25519PublicKey& recipient, const FileId& file_id,
                                     const crypto::Sha256Digest& full_sha, std::uint64_t file_offset,
                                     const std::optional<crypto::Sha256Digest>& assembled_sha) {
  const auto label = crypto::as_bytes(crypto::labels::kMailboxSender);
  crypto::Bytes m(label.begin(), label.end());
  m.insert(m.end(), recipient.begin(), recipient.end());
  m.insert(m.end(), file_id.begin(), file_id.end());
  m.insert(m.end(), full_sha.begin(), full_sha.end());
  // Highest byte first: an offset of 258 appends six zero bytes, then 1 and 2.
  for (int shift = 56; shift >= 0; shift -= 8) m.push_back(static_cast<std::uint8_t>(file_offset >> shift));
  // An absent digest adds nothing, not zeros, so the two forms differ in length.
  if (assembled_sha) m.insert(m.end(), assembled_sha->begin(), assembled_sha->end());
  return m;
}

std::string sign_mailbox_sender(crypto::KeyView device_seed, crypto::ByteView message) {
  return crypto::ed25519_sign_b64(message, device_seed);
}

bool mailbox_sender_verifies(const crypto::Ed25519PublicKey& device_key, crypto::ByteView message,
                             std::string_view from_sig) {
  auto raw = crypto::base64_decode(from_sig);
  // Must precede the copy: std::copy checks no bounds and sig has a fixed size.
  if (!raw || raw->size() != crypto::kSignatureSize) return false;
  crypto::Ed25519Signature sig{};
  std::copy(raw->begin(), raw->end(), sig.begin());
  return crypto::ed25519_verify_strict(device_key, message, sig);
}

}  // namespace qv::transfer
