// Which account this device belongs to, as the account-scoped stores ask it.
// Thread-safe; each call copies under the identity state lock.
#pragma once

#include <string>
#include <string_view>

#include "core/identity/state/identity_slot.h"

namespace qv::identity {

// True only when an identity is installed and its account id equals `text`
// byte for byte (an upper-case spelling of the same id is not this account).
bool is_own_account(const IdentitySlot& slot, std::string_view text);

// The installed account id, or "" without one: the owner field of the
// contact, label, group, group-send and proven-device stores.
std::string current_owner_account(const IdentitySlot& slot);

}  // namespace qv::identity
