// Rotation records a sibling hands over are signed only by the old account
// key, which a removed device still holds: such a device could seal a key of
// its own to a sibling that lags and move it onto a key the account never
// published. Every genuine record is on the server's key chain before any
// device installs it, so while the server answers, the chain decides.
//
// Blocks on the network and the disk: call from a plain thread.
#pragma once

#include <span>
#include <string_view>

#include "core/domain/error.h"
#include "core/identity/rotation/account_rotate_wire_record.h"

namespace qv::session {

class CoreSession;

// With a server that answers: the key-chain check installs the served
// chain, and true comes back when every record of `records` is on it (the
// caller installs nothing more); CertInvalid "rotation record from {peer} is
// not on the account's key chain — refused" otherwise, or the check's own
// refusal. False when no server is configured or it cannot be reached: the
// caller installs the records as they came, and the next check tells.
Result<bool> install_sibling_records_from_chain(CoreSession& core, std::string_view peer,
                                                std::span<const identity::AccountRotateWire> records);

}  // namespace qv::session
