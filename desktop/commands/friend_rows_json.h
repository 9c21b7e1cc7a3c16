// The answers of the friend commands, written in their fixed member order:
// the friend list, the pending requests and a friend's devices. Pure; any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/session/friends/friend_operations.h"
#include "core/session/friends/friend_settings.h"
#include "core/wires/server_api/friends/friend_records.h"

namespace qv::desktop {

struct FriendListRow {
  friends::FriendRow entry;
  std::optional<std::int64_t> reset_at;  // the contact's signed value
  std::optional<std::string> local_name;
  std::optional<std::string> local_avatar;
};

// [{"account_id","handle","online","auto_accept","reset_at","local_name","local_avatar"},…];
// an absent value is null.
std::string friend_list_rows_json(const std::vector<FriendListRow>& rows);
// [{"from_account","from_handle","created_at"},…]; a negative time is 0.
std::string friend_request_rows_json(const std::vector<wires::FriendRequestResp>& rows);
// [{"device_id","device_name","device_type","peer_needs_update"},…]
std::string friend_device_rows_json(const std::vector<friends::FriendDeviceListing>& rows);

}  // namespace qv::desktop
