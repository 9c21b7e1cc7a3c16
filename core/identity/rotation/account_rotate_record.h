// AccountRotateRecord: a wire record with its hex fields decoded, the form the
// chain check and the installer work on. Pure; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/identity/roster/versioned_field.h"
#include "core/identity/rotation/account_rotate_wire.h"

namespace qv::identity {

struct AccountRotateRecord {
  std::string removed_device_id;  // as received; rotation_signing_message judges it
  RosterVersion new_roster_version;
  // (envelope, recipient X25519 public key), in the record's order.
  std::vector<std::pair<crypto::Bytes, crypto::X25519PublicKey>> sealed;
  crypto::Ed25519PublicKey new_account_pub{};
  crypto::X25519PublicKey rot_eph_pub{};
  crypto::Ed25519Signature sig{};
  std::uint8_t v = 0;

  friend bool operator==(const AccountRotateRecord&, const AccountRotateRecord&) = default;
};

// What a decode keeps of the sealed envelopes. A reader that only follows the
// chain checks them as hex all the same and keeps each envelope empty.
enum class RotateEnvelopes { kDecode, kCheckOnly };

// Decodes the hex fields of `wire`, checking in this order; every failure is
// Protocol "account-rotate: malformed {field}" with the field named "sig",
// "sealed x25519Pub", "sealed env", "newAccountPub" or "rotEphPub". Hex is an
// even number of digits of either case; keys must be 32 bytes, the signature
// 64, an envelope any length. removedDeviceId, the version and v are taken as
// they are.
Result<AccountRotateRecord> decode_account_rotate(const AccountRotateWire& wire,
                                                  RotateEnvelopes envelopes = RotateEnvelopes::kDecode);

}  // namespace qv::identity
