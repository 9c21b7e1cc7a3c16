// Installing account-key rotation records on this device: each record is
// checked against the account key this device holds, its sealed entry for
// this device is opened, and the new account secret, certificate and epoch
// replace the old ones.
//
// Records apply in order, and each is checked against the key the one before
// it installed, so a run of records from a sibling or the server's chain
// walks the device forward link by link. A record refused by a check changes
// nothing; records before it stay installed.
//
// Installs run one at a time in this process ("account rotation install
// lock", held across one call's records): two installers of the same records
// at once (a roster pull's key chain check beside a heal's) would otherwise
// each check a record against a key the other was replacing.
//
// Blocks on the disk; call from a plain thread. Takes the key store, identity
// state, rotation store and roster locks one at a time, never two together,
// each inside the install lock.
#pragma once
#include <cstddef>
#include <span>
#include <string_view>
#include "core/domain/crypto/ed25519.h"
#include "core/domain/error.h"
#include "core/identity/account_rotation/rotation_host.h"
#include "core/identity/rotation/account_rotate_wire.h"

namespace qv::identity {

// Installs `records` in order; `peer` names where they came from ("server",
// or the sending device's id) for the log. Gives how many were installed, or
// the first failing record's error:
//   Protocol "account-rotate: malformed {field}"
//   CertInvalid "account-rotate removes self — rejected",
//     "account-rotate signature invalid under trusted old account key (a/e)",
//     "account-rotate newRosterVersion does not strictly win LWW (stale/replay)",
//     "no sealed entry for this device — not in kept set (b)",
//     "sealed entry failed to open/authenticate (b)",
//     "sealed newAccountPub disagrees with signed wire newAccountPub",
//     or the new certificate's verification error (each logged as
//     "rotation record REJECTED: {}")
//   Internal "install_rotation: new_seed does not derive new_account_pub",
//     "install_rotation: new self-cert did is not this device",
//     "install_rotation: new self-cert aid != new_account_pub"
//   NoAccount without an installed account; the key store, file and rotation
//   store errors unchanged.
Result<std::size_t> install_account_rotation(AccountRotationHost& host, std::span<const AccountRotateWire> records,
                                             std::string_view peer);

// The records of a verified key chain from the account key this device holds
// when the install lock is taken: `keys` are the chain's keys, genesis first
// (`links[i]` rotates from keys[i] to keys[i + 1]). A device another install
// took along the chain meanwhile installs only what is left of it (none at
// its head). Gives how many were installed; CertInvalid "this device's
// account key is not on the account's key chain: re-enroll this device" when
// the key it holds is not among `keys`, else install_account_rotation's
// errors.
Result<std::size_t> install_account_rotation_chain(AccountRotationHost& host,
                                                   std::span<const crypto::Ed25519PublicKey> keys,
                                                   std::span<const AccountRotateWire> links, std::string_view peer);

}  // namespace qv::identity
