// Private to the rotation tests: account key chains whose links are signed
// through the real message builder, so a fixture never holds hand-copied
// signed bytes and a test can change a field and sign again.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/identity/key_id.h"
#include "core/identity/rotation/account_rotate_record.h"
#include "core/identity/rotation/account_rotate_wire.h"
#include "core/identity/rotation/rotation_signing.h"
#include "core/identity/test_identity_internal.h"

namespace qv::identity::testing {

// A key pair that differs for every `n`.
inline crypto::Ed25519KeyPair numbered_keypair(std::uint16_t n) {
  crypto::ByteArray<crypto::kKeySize> seed;
  seed.fill(0x5a);
  seed[0] = static_cast<std::uint8_t>(n >> 8);
  seed[1] = static_cast<std::uint8_t>(n);
  return crypto::ed25519_keypair_from_secret(seed);
}

inline crypto::X25519PublicKey x25519_filled(std::uint8_t b) {
  crypto::X25519PublicKey k;
  k.fill(b);
  return k;
}

// 64 hex digits that no key hashes to; a removed device's id.
inline std::string removed_id(std::uint8_t n) {
  return std::string(62, 'd') + crypto::hex_lower(std::vector<std::uint8_t>{n});
}

// Signs `link` again, as `predecessor` would, over its fields as they now
// stand.
inline void sign_link(AccountRotateWire& link, const crypto::Ed25519KeyPair& predecessor) {
  auto decoded = decode_account_rotate(link);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
  std::vector<crypto::X25519PublicKey> recipients;
  for (const auto& entry : decoded->sealed) recipients.push_back(entry.second);
  auto message = rotation_signing_message(predecessor.public_key, decoded->new_account_pub, link.removed_device_id,
                                          link.new_roster_version, recipients);
  ASSERT_TRUE(message.has_value()) << message.error().text;
  link.sig = crypto::hex_lower(crypto::ed25519_sign(*message, predecessor.seed.key()));
}

// A link installing `next`, with two sealed entries and the given version rev.
inline AccountRotateWire make_link(const crypto::Ed25519KeyPair& predecessor, const crypto::Ed25519PublicKey& next,
                                   std::uint64_t rev) {
  AccountRotateWire link;
  link.v = 1;
  link.new_account_pub = crypto::hex_lower(next);
  link.removed_device_id = removed_id(static_cast<std::uint8_t>(rev));
  link.new_roster_version = RosterVersion{rev + 100, rev, 1'700'000'000'000 + static_cast<std::int64_t>(rev),
                                          key_id_hex(predecessor.public_key)};
  link.rot_eph_pub = crypto::hex_lower(x25519_filled(0xe0));
  link.sealed = {{crypto::hex_lower(x25519_filled(0xb2)), "00112233"}, {crypto::hex_lower(x25519_filled(0xa1)), ""}};
  link.sig = std::string(128, '0');
  sign_link(link, predecessor);
  return link;
}

// An account whose genesis key is keys[0], with `links` rotations: link i
// installs keys[i + 1], signed by keys[i], at rev i + 1.
struct TestChain {
  explicit TestChain(std::size_t links) {
    keys.push_back(numbered_keypair(0));
    for (std::size_t i = 0; i < links; ++i) {
      keys.push_back(numbered_keypair(static_cast<std::uint16_t>(i + 1)));
      wires.push_back(make_link(keys[i], keys[i + 1].public_key, i + 1));
    }
  }
  std::string account_id() const { return key_id_hex(keys[0].public_key); }
  const crypto::Ed25519PublicKey& genesis() const { return keys[0].public_key; }

  std::vector<crypto::Ed25519KeyPair> keys;
  std::vector<AccountRotateWire> wires;
};

}  // namespace qv::identity::testing
