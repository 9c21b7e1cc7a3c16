// The contact value in the one form contact_to_sync_value writes, read
// without building a JSON document: nearly every stored value has that form,
// and the friend list and the gates decode a contact on every call. Pure;
// thread-safe.
#pragma once

#include <optional>
#include <string_view>

#include "core/services/friends/synced_contact.h"

namespace qv::friends {

// The contact of `text` when it is in the written form: compact, the members
// "auto_accept", "created_at", "device_acl", "handle", "level", "pubkey" and
// an optional "reset_at" in that order, texts without escapes, integers of at
// most 18 digits, a key that decodes to 32 bytes. Any other text gives none,
// and the caller reads it with the general JSON reader, which decides; what is
// read here is what that reader gives for the same text.
std::optional<SyncedContact> read_canonical_contact_value(std::string_view account, std::string_view text);

}  // namespace qv::friends
