// Which X25519 key an envelope for one of the account's own devices is sealed
// to. The keys come back from the account server as synced fields, so a
// field alone would let the server swap in a key of its own and read the
// file: only a value in the published form, written by that device, whose
// signature verifies under that device's key in the verified roster counts.
// Pure; thread-safe.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/services/mailbox/mailbox_error.h"
#include "core/wires/server_api/sync/sync_fields.h"

namespace qv::mailbox {

// NoRecipientKey(target) unless the target's field is such a value.
MailboxResult<crypto::X25519PublicKey> own_device_recipient_key(
    std::span<const wires::SyncField> fields, const std::map<std::string, crypto::Ed25519PublicKey>& roster_keys,
    std::string_view target_device);

}  // namespace qv::mailbox
