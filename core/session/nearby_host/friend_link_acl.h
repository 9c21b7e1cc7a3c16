// The friend links the access rules no longer allow: an authenticated BLE
// link bound to a friend account stays only while an accepted transfer runs
// on it or the friend's contact admits this device; any other is torn down.
// Being one of the friend's known devices keeps no link: the access list,
// not the device, decides what a friend may reach.
//
// Reads the friends' stores under their locks one at a time and tears links
// down with none held. Call from a plain (offload) thread.
#pragma once

#include <optional>
#include <string_view>

#include "core/domain/error.h"

namespace qv::session {
class CoreSession;
}

namespace qv::nearby {

// Checks every friend link, or only the links of `device_id` when given.
// Fails only when this device has no identity to read its id from.
Status enforce_device_acl_on_links(session::CoreSession& core, std::optional<std::string_view> device_id);

}  // namespace qv::nearby
