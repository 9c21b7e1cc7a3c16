// Carrying the kept devices' certificates over to a new account key on the
// device that rotated it: the roster reopens under the new key and drops
// every entry the old key signed, so each kept device is added again with the
// certificate the new key issued, keeping the name revision it had.
#pragma once
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include "core/identity/account_rotation/rotation_host.h"

namespace qv::identity {

// Name revisions of the roster before the rotation, by device id.
using NameRevisions = std::map<std::string, std::uint64_t>;

// Adds each kept device's new certificate (as the rotation issued it under
// the new account key) to the current roster, with its old name revision (1
// when the roster had none). A device that cannot be added is logged ("kept
// device cert not restored after rotation: {}") and the others go on. Blocks
// on the disk.
void keep_device_certs_after_rotation(AccountRotationHost& host, std::span<const KeptDevice> kept,
                                      const NameRevisions& name_revs);

}  // namespace qv::identity
