// The answers of the friend commands, written in their fixed member order:
// the friend list, the pending requests and a friend's devices. Pure; any
// thread, but for friend_list_rows, which reads the session's stores.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/session/friends/friend_list_snapshot.h"
#include "core/session/friends/friend_operations.h"
#include "core/session/friends/friend_settings.h"
#include "core/wires/server_api/friends/friend_records.h"

namespace qv::session {
class CoreSession;
}

namespace qv::desktop {

struct FriendListRow {
  friends::FriendRow entry;
  std::optional<std::int64_t> reset_at;  // the contact's signed value
  std::optional<std::string> local_name;
  std::optional<std::string> local_avatar;
};

// The list rows of `entries`, sorted by account id, each with the contact's
// reset time and the friend's label (one store lock at a time, never two).
std::vector<FriendListRow> friend_list_rows(session::CoreSession& core, std::vector<friends::FriendRow> entries);
// The list rows of a snapshot whose entries already carry their reset times
// (and come in account order), each with the friend's label.
std::vector<FriendListRow> friend_list_rows(session::CoreSession& core, std::vector<friends::FriendListEntry> entries);

// [{"account_id","handle","online","auto_accept","reset_at","local_name","local_avatar"},…];
// an absent value is null.
std::string friend_list_rows_json(const std::vector<FriendListRow>& rows);
// The same answer for a snapshot (entries in account order), each entry
// written with its label as it is paired, under one hold of the label
// store's lock: no row is made first.
std::string friend_list_json(session::CoreSession& core, const std::vector<friends::FriendListEntry>& entries);
// [{"from_account","from_handle","created_at"},…]; a negative time is 0.
std::string friend_request_rows_json(const std::vector<wires::FriendRequestResp>& rows);
// [{"device_id","device_name","device_type","peer_needs_update"},…]
std::string friend_device_rows_json(const std::vector<friends::FriendDeviceListing>& rows);

}  // namespace qv::desktop
