// The proofs of the pair-state messages: HMAC-SHA256 under the pair's
// pairing key over a label of the message's kind, the sender's and the
// receiver's device ids and the nonce. Binding the kind and both ends keeps
// the answer a device gives to anyone's pair-check from being replayed as an
// unpair notice, or to another device. Pure functions, safe from any thread.
#pragma once

#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/pair_state/pair_state_message.h"

namespace qv::pair_state {

// 16 random bytes from the operating system's source.
crypto::ByteArray<kPairStateNonceSize> pair_state_nonce();

// The proof `sender_id` makes for `receiver_id`: of an ack over the check's
// nonce, of an unpair over its own nonce. A pair-check carries no proof.
crypto::Sha256Digest pair_state_proof(crypto::KeyView pairing_key, PairStateKind kind, std::string_view sender_id,
                                      std::string_view receiver_id, crypto::ByteView nonce);

// True only for a proof of exactly 32 bytes equal to pair_state_proof(...),
// compared in constant time.
bool verify_pair_state_proof(crypto::KeyView pairing_key, PairStateKind kind, std::string_view sender_id,
                             std::string_view receiver_id, crypto::ByteView nonce, crypto::ByteView proof);

}  // namespace qv::pair_state
