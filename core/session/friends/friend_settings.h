// What a user sets on a friend: the private label (friend_labels.json), the
// auto-accept flag and the device access list (both in the synced contact;
// the server holds the access list). Blocking on the disk and, for the
// access list, the network: call from a plain (offload) thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.h"

namespace qv::session {
class CoreSession;
}

namespace qv::friends {

// friend_labels.json under "friend labels write lock", owner the current
// account. Io "write friend labels: {}" when the write fails.
Status save_friend_labels(session::CoreSession& core);

// InvalidArgument "account {} is not a friend", or the label's limits; then
// FriendsChanged and the save's result.
Status set_friend_label_core(session::CoreSession& core, std::string_view account,
                             const std::optional<std::string>& nickname, const std::optional<std::string>& avatar_preset);
// No server call; a new revision also when the value is the same.
Status set_friend_auto_accept_core(session::CoreSession& core, std::string_view account, bool auto_accept);
// The list the server holds, unchanged.
Result<std::vector<std::string>> get_friend_device_acl_core(session::CoreSession& core, std::string_view account);
// The server gets the list as given; the contact keeps kept_device_acl of it.
Status set_friend_device_acl_core(session::CoreSession& core, std::string_view account,
                                  const std::vector<std::string>& device_ids);

struct FriendDeviceListing {
  std::string device_id;
  std::string device_name;
  std::string device_type;
  // A compatibility level was recorded for the device and it is 0.
  bool peer_needs_update = false;
};
// The devices of the friend's checked key set, in the key chain's order,
// after following its keys on the server (the ids are kept as the follow
// keeps them).
Result<std::vector<FriendDeviceListing>> list_friend_devices_core(session::CoreSession& core, std::string_view account);

}  // namespace qv::friends
