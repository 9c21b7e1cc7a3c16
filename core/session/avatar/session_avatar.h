// Storing an avatar value: the user's ("profile.avatar") or one device's of
// the account ("device.<id>.avatar"), as a synced profile field that reaches
// the account's other devices with the profile.
#pragma once

#include <string>
#include <string_view>

#include "core/domain/error.h"

namespace qv::session {

class CoreSession;

inline constexpr std::string_view kUserAvatarKey = "profile.avatar";

// Stores `value` under `key` and, once stored, tells the roster listener and
// queues the field for the account's other devices. NoAccount without an
// account; InvalidArgument "avatar value is {} bytes; max 4090". A failed
// store is logged ("profile field persist failed: {}") and not an error.
Status session_set_avatar_value(CoreSession& core, std::string_view key, std::string_view value);

// The field key of `device_id`'s avatar when it is this device or a device of
// the account's roster that the server does not list as revoked; UnknownDevice
// carrying the id otherwise. Changes nothing.
Result<std::string> session_set_device_avatar(CoreSession& core, std::string_view device_id);

}  // namespace qv::session
