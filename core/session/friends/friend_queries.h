// The read-only questions the friend paths ask of the session: a friend's
// reset time and label, which friends are reachable now, and whether this
// device must stay hidden from a friend's device.
//
// Each takes the lock of the one store it reads and copies what it answers;
// none holds two locks at once, so none may be called with "contact store
// lock" held.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/services/friends/friend_stores.h"

namespace qv::session {
class CoreSession;
}

namespace qv::friends {

// The reset time of the account's contact; none without a contact or time.
std::optional<std::int64_t> contact_reset_time(session::CoreSession& core, std::string_view account);

// A copy of the friend's label.
std::optional<FriendLabel> friend_label_of(session::CoreSession& core, std::string_view account);

// The friends presence reports online through the server.
std::set<std::string> presence_online_accounts(session::CoreSession& core);

// The friends with a device row up on the LAN, BLE or the server, and those
// presence reports online; the two are read one after the other.
std::set<std::string> reachable_friend_accounts(session::CoreSession& core);

// True when this device (`own_device_id`) must stay hidden from
// `peer_device`, which claims to be `friend_account`'s. Strict, or while this
// device is visible nearby, a device a key proof tied to the friend and the
// contact gate admits is shown; otherwise only a friend whose access list
// names this device sees it.
bool device_account_binding(session::CoreSession& core, std::string_view friend_account,
                            std::string_view peer_device, std::string_view own_device_id, bool strict);

}  // namespace qv::friends
