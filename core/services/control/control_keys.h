// The small key functions the control seal, the friend and offer code and
// the advert tags share: the Ed25519-to-X25519 shared secret, the seed's
// scalar, the 8-byte HKDF advert tag, the seal-salt advert MAC and the
// joining of two seal-salt halves. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"

namespace qv::control {

// The first 32 bytes of SHA-512(seed), unclamped (X25519 clamps it).
crypto::SecretBytes ed25519_seed_to_scalar(crypto::KeyView seed);

// X25519 of this device's seed scalar and the peer's Ed25519 key in its
// Montgomery form; both ends get the same secret. A peer key that is no
// valid Edwards point fails with InvalidArgument "offer seal: bad account
// pubkey: {why}"; a low-order result with x25519_shared_secret's error.
Result<crypto::SecretBytes> x25519_from_ed25519(crypto::KeyView own_seed, const crypto::Ed25519PublicKey& peer_pub);

// HKDF-SHA256, no salt, key material `key`, info label || value || epoch
// (u64 big-endian) || extra: 8 bytes.
crypto::ByteArray<8> hkdf_label_tag_epoch(std::string_view label, crypto::KeyView key, crypto::ByteView value32,
                                          crypto::ByteView extra, std::uint64_t epoch);

// HMAC-SHA256(pairing key, advert label || advertiser's device key || fresh
// (u64 big-endian) || half).
crypto::Sha256Digest seal_salt_advert_mac(crypto::KeyView pairing_key, const crypto::Ed25519PublicKey& device_pub,
                                          std::uint64_t fresh, crypto::ByteView half);
// True only for a MAC of exactly 32 bytes equal to the one above, compared in
// constant time.
bool verify_mac32(crypto::KeyView pairing_key, const crypto::Ed25519PublicKey& device_pub, crypto::ByteView half,
                  std::uint64_t fresh, crypto::ByteView mac);

// The joined control-seal salts: the own half alone when the peer's is
// empty, else the lower half (byte-wise, the shorter first on a tie; own
// first when equal) followed by the other. Both ends join the same bytes.
crypto::Bytes join_seal_salts(crypto::ByteView own_half, crypto::ByteView peer_half);

}  // namespace qv::control
