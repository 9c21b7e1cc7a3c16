// The fields of one account-key rotation record as it is stored, published
// and exchanged between an account's devices, apart from its JSON readers and
// writer (account_rotate_wire.h) so that the control-line messages can hold it
// without the JSON library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/identity/roster/versioned_field.h"

namespace qv::identity {

// One kept device's sealed entry.
struct SealedEntryWire {
  std::string x25519_pub;  // "x25519Pub": 64 hex digits, the recipient's X25519 public key
  std::string env;         // "env": hex of the envelope (ciphertext and 16-byte tag)

  friend bool operator==(const SealedEntryWire&, const SealedEntryWire&) = default;
};

struct AccountRotateWire {
  std::uint8_t v = 1;                   // "v": record version; only 1 is made or accepted on a chain
  std::string new_account_pub;          // "newAccountPub": 64 hex digits
  std::string removed_device_id;        // "removedDeviceId": DeviceId text of the removed device
  RosterVersion new_roster_version;     // "newRosterVersion": {value, rev, ts, writer}
  std::string rot_eph_pub;              // "rotEphPub": 64 hex digits, the rotation's ephemeral X25519 key
  std::vector<SealedEntryWire> sealed;  // "sealed": one entry per kept device
  std::string sig;                      // "sig": 128 hex digits, signature by the previous account key

  friend bool operator==(const AccountRotateWire&, const AccountRotateWire&) = default;
};

}  // namespace qv::identity
