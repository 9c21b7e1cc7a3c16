// The friends service's side of the unified device list: a friend's devices
// and name carried into its rows, its presence reports turned into rows and a
// presence event, and its LAN advert shown on its stand-by row.
//
// Each reads the friends' stores under their own locks first, then runs one
// registry batch; listeners are told with no lock held. Nothing without the
// session's nearby routing (no registry yet).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::session {
class CoreSession;
}

namespace qv::friends {

// The nickname the user gave the friend, else its handle; none when neither.
std::optional<std::string> friend_label_name(session::CoreSession& core, std::string_view account);

// The friend's stored device ids followed by those proven to be its, each once.
std::vector<std::string> unified_friend_devices(session::CoreSession& core, std::string_view account);

// The friend's device list or name changed: its rows follow.
void update_unified_friend_rows(session::CoreSession& core, std::string_view account);

// Every friend's device list into the rows, as a new registry starts.
void list_friend_devices(session::CoreSession& core);

// One report that a friend account is online or offline, with the devices
// the server named online when it named any. Ignored for an account id over
// 128 bytes and for an account that is not a friend here. Raises
// FriendPresence when the account's presence changed.
void apply_friend_presence(session::CoreSession& core, std::string_view account, bool online,
                           const std::optional<std::vector<std::string>>& online_devices);

// A friend's LAN advert was recognised at `addr` (this account's own is
// ignored).
void unified_friend_presence(session::CoreSession& core, std::string_view account, std::string_view addr);

}  // namespace qv::friends
