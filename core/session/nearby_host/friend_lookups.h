// What the core session knows of its friends, as the nearby paths ask it:
// the contact gate and access checks over the synced contacts, which friend
// account a device belongs to (the friends' device lists, then the devices a
// key proof tied to an account), the friend's label and handle, and which
// saved friend a certificate hello comes from. Each reads one store under
// its lock and copies what it answers; none holds two locks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/services/friends/synced_contact.h"
#include "core/wires/control/session_setup_messages.h"

namespace qv::session {
class CoreSession;
}

namespace qv::nearby {

// Lowercase hex SHA-256 of this device's public key; none without an identity.
std::optional<std::string> this_device_id(session::CoreSession& core);

// The friend `account` may reach this device (friends::contact_gate); no
// when this device has no identity.
bool session_contact_gate(session::CoreSession& core, std::string_view account);

// The contact gate admits this device for `account`, and `device_id` is one
// of the account's devices in the friend device lists.
bool session_friend_device_allowed(session::CoreSession& core, std::string_view account, std::string_view device_id);

// The synced contact of another account; none for this device's own account.
std::optional<friends::SyncedContact> contact_for_other_account(session::CoreSession& core, std::string_view account);

std::optional<std::string> friend_account_of(session::CoreSession& core, std::string_view device_id);
// The user's nickname for the friend; none when unlabelled.
std::optional<std::string> friend_label_of(session::CoreSession& core, std::string_view account);
std::optional<std::string> contact_handle_of(session::CoreSession& core, std::string_view account);

// The saved friend whose account key signed the hello's certificate: the
// certificate is checked, the rest of the hello is the key exchange's.
std::optional<friends::SyncedContact> resolve_friend_dial_contact(session::CoreSession& core,
                                                                   const wires::SessionHello& hello);

}  // namespace qv::nearby
