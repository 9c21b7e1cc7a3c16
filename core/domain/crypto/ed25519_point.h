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

#include "core/domain/crypto/bytes.h"

namespace qv::crypto {

// True when `key` is the encoding of a point on the curve.
bool ed25519_point_decodes(const Ed25519PublicKey& key);

// True when `key` decodes to a point whose order divides 8 (the identity and
// the seven other torsion points).
bool ed25519_point_has_small_order(const Ed25519PublicKey& key);

}  // namespace qv::crypto
