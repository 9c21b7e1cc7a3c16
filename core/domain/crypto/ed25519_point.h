// Tests on the encoding of an Ed25519 public key as a curve point, for the
// places that must tell "not a key at all" apart from "a key whose signature
// does not verify". Pure functions, safe from any thread.
//
// Decoding follows RFC 8032 exactly: the 255-bit y must be below the field
// prime, the x recovered from it must exist, and x = 0 must not carry a set
// sign bit. Unlike libsodium's crypto_core_ed25519_is_valid_point, no
// prime-order subgroup membership is required: a point with a small torsion
// component still decodes. Signatures are checked by ed25519_verify_strict,
// which refuses small-order keys on its own.
#pragma once

#include <map>

#include "core/domain/crypto/bytes.h"

namespace qv::crypto {

// True when `key` is the encoding of a point on the curve.
bool ed25519_point_decodes(const Ed25519PublicKey& key);

// True when `key` decodes to a point whose order divides 8 (the identity and
// the seven other torsion points).
bool ed25519_point_has_small_order(const Ed25519PublicKey& key);

// Both answers above from one decoding.
struct Ed25519PointFacts {
  bool decodes = false;
  bool small_order = false;
  // A key an account or device may use: a curve point of more than small order.
  bool usable() const { return decodes && !small_order; }
};
Ed25519PointFacts ed25519_point_facts(const Ed25519PublicKey& key);

// Remembers each key's facts for the length of one call that meets the same
// keys again and again (a roster merge checks every entry against the one
// account key; a key-chain walk meets each key as a new link and again as the
// next link's signer). Not thread-safe: one per call.
class Ed25519PointMemo {
 public:
  const Ed25519PointFacts& facts(const Ed25519PublicKey& key) {
    auto it = seen_.find(key);
    if (it == seen_.end()) it = seen_.emplace(key, ed25519_point_facts(key)).first;
    return it->second;
  }
  // A key this device made from a seed of its own is a usable point: its
  // check (a multiplication by the group order) is spared.
  void note_own_key(const Ed25519PublicKey& key) { seen_.insert_or_assign(key, Ed25519PointFacts{true, false}); }
  bool decodes(const Ed25519PublicKey& key) { return facts(key).decodes; }
  bool usable(const Ed25519PublicKey& key) { return facts(key).usable(); }

 private:
  std::map<Ed25519PublicKey, Ed25519PointFacts> seen_;
};

}  // namespace qv::crypto
