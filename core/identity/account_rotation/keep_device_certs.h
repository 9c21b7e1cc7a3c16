// Carrying the kept devices' certificates over to a new account key on the
// device that rotated it: the roster reopens under the new key and drops
// every entry the old key signed, so each kept device is added again with a
// certificate the new key issued, keeping the name revision it had.
#pragma once
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include "core/domain/crypto/bytes.h"
#include "core/identity/account_rotation/rotation_host.h"
#include "core/identity/cert/cert_body.h"

namespace qv::identity {

// Name revisions of the roster before the rotation, by device id.
using NameRevisions = std::map<std::string, std::uint64_t>;

// Re-signs each body with `new_account_pub` as its account key, under the
// account secret now in the key store, and adds it to the current roster
// with its old name revision (1 when the roster had none). A device that
// cannot be added is logged ("kept device cert not restored after rotation:
// {}") and the others go on; a key store without an account ends the step
// silently. Blocks on the disk.
void keep_device_certs_after_rotation(AccountRotationHost& host, std::span<const CertBody> kept,
                                      const crypto::Ed25519PublicKey& new_account_pub, const NameRevisions& name_revs);

}  // namespace qv::identity
