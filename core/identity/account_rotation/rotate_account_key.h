// Replacing the account key when one of the account's devices is removed.
//
// The rotation makes a new account key, re-issues a certificate for every
// device that stays, seals the new secret with each device's new certificate
// to that device's published X25519 rotation key, signs the record with the
// old key, publishes it as the account's next key-chain link, installs it on
// this device and tells the other devices.
//
// Until the server accepts the record nothing changes locally: every error
// before that leaves the key store, the roster and the rotation store as they
// were, and the new secret only ever existed in memory.
//
// Runs on its caller's plain thread (the removal command's offload thread) and
// blocks on the core runtime for the publish. Each delivery thread it starts
// holds only a weak reference to the host, so none keeps a closing core alive.
#pragma once
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/identity/account_rotation/published_rotation_key.h"
#include "core/identity/account_rotation/rotation_host.h"
#include "core/identity/cert/device_cert.h"
#include "core/identity/key_id.h"

namespace qv::identity {

struct DeviceRemovalInputs {
  crypto::Ed25519PublicKey removed_device_key{};
  // The removal plan's device entries, in roster order, each with its certificate.
  std::vector<SignedCertBody> roster_devices;
  // Device ids already revoked.
  std::set<std::string> revoked;
  // The rotation keys the account's devices published, by device id.
  std::map<std::string, PublishedRotationKey> rotation_keys;
};

// Rotates the account key, leaving the removed device out. Gives the account
// id, which a rotation never changes. Errors, in the order they can arise:
//   the key store's and roster's errors (locked, no identity);
//   InvalidArgument "cannot rotate the account key: no published rotation key
//     for {ids} — those devices must reach the server once before a removal"
//     (ids in roster order, ", " between them; a key whose signature does not
//     verify under the device's certificate key counts as missing);
//   the rotation store's load error;
//   InvalidArgument "cannot remove self via remove_device — use wipe_account";
//   CertInvalid "low-order X25519 point" for a kept device's rotation key;
//   NoAccount; CertInvalid "account key changed on another device [E-5708]"
//     when another device moved the key first; any other refusal of the
//     publish as the server link reports it;
//   after a successful publish, the installation's errors unchanged.
Result<AccountId> rotate_account_key(const std::shared_ptr<AccountRotationHost>& host,
                                     const DeviceRemovalInputs& inputs);

// The body of one delivery thread: hands the record to `sibling` at once.
// Ends quietly when the host is gone; a failure is only logged ("rotation
// record not delivered to a kept sibling; it heals on the next same-account
// contact: {}"), since the sibling catches up at its next contact.
void device_removal_notice(const std::weak_ptr<AccountRotationHost>& host, const std::string& sibling);

}  // namespace qv::identity
