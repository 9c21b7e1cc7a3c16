// The account seal of a transfer offer: the body is encrypted to the
// recipient account's key, so the server and the lines that carry an offer
// see only these bytes. Blob = E (32, a fresh X25519 key per offer) ||
// ChaCha20-Poly1305 ciphertext || tag (16), under
//   key = HKDF-SHA256(salt none, ikm X25519(e, R), info L || E || R),
//   aad = L || R, nonce 12 zero bytes (each key encrypts once),
// where R is the X25519 form of the account's Ed25519 key and L the offer-seal
// label (offer_labels.h). Pure functions, safe from any thread.
#pragma once

#include <cstddef>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"

namespace qv::offers {

// E and the tag: the shortest blob (an empty body).
inline constexpr std::size_t kSealedOfferMin = 48;

// How many accounts' X25519 forms account_x25519_public keeps.
inline constexpr std::size_t kX25519FormCacheCap = 64;

// The X25519 (Montgomery) form of an account's Ed25519 public key; CertInvalid
// "offer seal: bad account pubkey: {}" when the key is no usable point. The
// forms of the last kX25519FormCacheCap accounts are kept.
Result<crypto::X25519PublicKey> account_x25519_public(const crypto::Ed25519PublicKey& account_public);

crypto::SecretBytes derive_offer_key(crypto::KeyView shared, const crypto::X25519PublicKey& e,
                                     const crypto::X25519PublicKey& r);
crypto::Bytes offer_seal_aad(const crypto::X25519PublicKey& r);

// The blob for `plaintext`, sealed to the account whose Ed25519 key is given.
// CertInvalid "offer crypto: {}" with the display text of the inner error: a
// key that is no usable point, or an all-zero key agreement.
Result<crypto::Bytes> seal_offer_payload(const crypto::Ed25519PublicKey& account_public, crypto::ByteView plaintext);

// The account's side of the seal, derived once from its 32-byte Ed25519
// secret seed, so that opening many offers costs one key agreement each.
// Immutable once made; safe from any thread.
class OfferOpener {
 public:
  explicit OfferOpener(crypto::KeyView account_seed);

  // The body of a blob sealed to this account. CertInvalid "account-sealed
  // blob too short" under 48 bytes; x25519_shared_secret's CertInvalid for a
  // low-order E; VerificationFailed "AEAD open failed" for another account's
  // blob or any altered byte.
  Result<crypto::Bytes> open(crypto::ByteView blob) const;

 private:
  crypto::SecretBytes secret_;
  crypto::X25519PublicKey r_{};
};

}  // namespace qv::offers
