/*
 * Makes and checks the HMAC that shows knowledge of the pairing key. The verifier rebuilds the
 * same message (label, sender, receiver, nonce) from its own inputs and compares the results, so
 * both sides must name the proof's maker as the sender, even when the receiver is the one
 * checking.
 */
#include "core/domain/pair_state/pair_state_proof.h"

#include "core/domain/crypto/hmac.h"
#include "core/domain/crypto/labels.h"
#include "core/domain/crypto/random.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/obs/fatal.h"

namespace qv::pair_state {
namespace detail_pair_state_proof {

// Device ids are length-prefixed so no two (sender, receiver) pairs give one
// message.
void put_id(crypto::Bytes& msg, std::string_view id) {
  if (id.size() > 0xffff) fatal("pair-state proof: device id too long");
  // A two-byte length, high byte first: 00 40 for a 64-character id. Without it the ids "ab", "c"
  // and "a", "bc" would give the same bytes. The limit above keeps the length from being cut to 16
  // bits.
  msg.push_back(static_cast<std::uint8_t>(id.size() >> 8));
  msg.push_back(static_cast<std::uint8_t>(id.size()));
  msg.insert(msg.end(), id.begin(), id.end());
}

}  // namespace detail_pair_state_proof

crypto::ByteArray<kPairStateNonceSize> pair_state_nonce() { return crypto::random_array<kPairStateNonceSize>(); }

crypto::Sha256Digest pair_state_proof(crypto::KeyView pairing_key, PairStateKind kind, std::string_view sender_id,
                                      std::string_view receiver_id, crypto::ByteView nonce) {
  // A PairCheck would get the ack label here; verify_pair_state_proof refuses that kind before it
  // calls this.
  const std::string_view label =
      kind == PairStateKind::Unpair ? crypto::labels::kPairStateUnpairProof : crypto::labels::kPairStateAckProof;
  crypto::Bytes msg(label.begin(), label.end());
  detail_pair_state_proof::put_id(msg, sender_id);
  detail_pair_state_proof::put_id(msg, receiver_id);
  msg.insert(msg.end(), nonce.begin(), nonce.end());
  return crypto::hmac_sha256(pairing_key, msg);
}

bool verify_pair_state_proof(crypto::KeyView pairing_key, PairStateKind kind, std::string_view sender_id,
                             std::string_view receiver_id, crypto::ByteView nonce, crypto::ByteView proof) {
  if (kind == PairStateKind::PairCheck || proof.size() != kPairStateProofSize) return false;
  const auto want = pair_state_proof(pairing_key, kind, sender_id, receiver_id, nonce);
  return crypto::equal_ct(proof, want);
}

}  // namespace qv::pair_state
