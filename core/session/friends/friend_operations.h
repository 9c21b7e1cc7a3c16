// The friends service's operations over the session and the account server:
// following a friend's keys, the friends refresh, unfriend, block and
// unblock, the requests listing, the user-name claim, and the local snapshot
// the commands answer with.
//
// Each blocks on the network and the disk: call from a plain (offload)
// thread. No lock is held while the server is asked, while the listener is
// told or while a file is written.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.h"
#include "core/services/friends/contact_store_error.h"
#include "core/services/friends/friend_key_follow.h"
#include "core/session/friends/friend_server.h"

namespace qv::session {
class CoreSession;
}

namespace qv::friends {

struct FriendRow {
  std::string account_id;
  std::string handle;
  bool online = false;
  bool auto_accept = false;
  friend bool operator==(const FriendRow&, const FriendRow&) = default;
};
// [{"account_id","handle","online","auto_accept"},…]
std::string friend_rows_json(const std::vector<FriendRow>& rows);

// The local friends, in key order.
std::vector<FriendRow> friends_snapshot_core(session::CoreSession& core);

// The friend's served account key, once its key chain leads from the
// account id to it.
std::expected<crypto::Ed25519PublicKey, ContactStoreError> fetch_friend_key(const FriendServer& server,
                                                                           std::string_view account);

struct FollowedKeys {
  std::string account_id;  // the friend's, or its successor's after a followed reset
  std::vector<FriendDeviceKeys> devices;
};
// Follows `account`'s keys through `server`: moves the pin along its chain,
// follows a reset pointer once, keeps the verified devices' ids and keys.
std::expected<FollowedKeys, ContactStoreError> follow_friend_keys(session::CoreSession& core,
                                                                  const FriendServer& server, std::string_view account);

// The device ids and keys kept for `account` (friend_devices.<own account>.json).
void store_friend_device_ids(session::CoreSession& core, std::string_view account,
                             const std::vector<FriendDeviceKeys>& devices);
std::vector<FriendDevice> friend_device_ids(session::CoreSession& core, std::string_view account);

// Drops what was derived for a friendship that ended: the account's device
// ids and proven devices (both files written), its unified rows, the
// cert-link keys of those devices and its label.
void prune_friend_caches(session::CoreSession& core, std::string_view account);

// The server says `account` is no friend any more. For a Friend here: unless
// a transfer with one of its devices is running, and at most
// FriendTimings::friend_removed_push_budget times per signalling connection,
// the contact is tombstoned, its derived state pruned, FriendsChanged raised
// and the store persisted. Anything else changes nothing.
void handle_friend_removed_push(session::CoreSession& core, std::string_view account);

// Copies this account's access list for `account` from the server into the
// contact; true when it replaced the local list; a not-found answer is taken
// as the friendship's end (handle_friend_removed_push). Never fails.
bool mirror_friend_device_acl(session::CoreSession& core, const FriendServer& server, std::string_view account);

// The new-friend follow-up of an accepted request: the friend's served key
// checked and pinned, the store saved, FriendsChanged raised and the access
// list mirrored. Best-effort: a failure is logged and changes nothing.
void pin_friend_from_keys(session::CoreSession& core, std::string_view account);

// follow_friend_keys for a friend whose key changed; a failure is only logged.
void reread_friend_keys(session::CoreSession& core, std::string_view account);

struct FriendsRefresh {
  std::vector<FriendRow> rows;  // one per listed friend, in the listing's order
  bool removals_refused = false;  // the listing confirmed no local friend: the local snapshot instead
};
// Converges the contact store with the server's friends listing.
Result<FriendsRefresh> refresh_friends(session::CoreSession& core);

// The server first; the local store only once it accepted. A refusal changes
// nothing here and raises no event.
Status unfriend_core(session::CoreSession& core, std::string_view account);
Status block_user_core(session::CoreSession& core, std::string_view account);
Status unblock_user_core(session::CoreSession& core, std::string_view account);

Result<std::vector<wires::FriendRequestResp>> list_friend_requests_core(session::CoreSession& core);
// Claims `handle` in lower case, clears the unfinished mark and gossips
// "profile.username" to the account's other devices.
Status claim_username_core(session::CoreSession& core, std::string_view handle);

}  // namespace qv::friends
