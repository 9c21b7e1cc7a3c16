// The decisions of a friends refresh over the contact store and the server's
// friends listing: which listed accounts to pin, which local friends the
// listing dropped (and when the listing is too far off to believe), and the
// listed user names written back as display handles. Pure; the caller holds
// "contact store lock" and does the logging once it is released.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/services/friends/contact_store.h"
#include "core/wires/server_api/friends/friend_records.h"

namespace qv::friends {

struct PinPlan {
  std::vector<std::string> to_pin;           // listed, and absent or a tombstone here
  std::vector<std::string> blocked_locally;  // listed, but blocked on this account: never re-pinned
};
// A block is the user's own word and syncs to every device of the account;
// the server's listing does not undo it ("friend pin skipped: blocked
// locally" for each, logged by the caller).
PinPlan plan_friend_pins(const VersionedJsonFields& fields, const std::vector<wires::FriendResp>& listing);

struct RemovalPlan {
  std::vector<std::string> removals;  // local friends the listing does not name, in key order
  bool refused = false;               // the listing confirms none of the local friends
  std::size_t pinned = 0;
  std::size_t listed = 0;
};
// Local friends the listing left out are removed, unless the listing names
// none of them while there are some to remove: then nothing is (the listing
// is more likely wrong than every friendship gone at once).
RemovalPlan plan_friend_removals(const VersionedJsonFields& fields, const std::vector<wires::FriendResp>& listing);

// Each listed non-empty user name, cut to 128 bytes at a character boundary,
// written into the friend's stored value as its "handle" in place: rev, ts
// and writer stay, and the key does not enter the changed-key set (display
// handles stay on this device). True when any value changed.
bool write_back_listed_handles(ContactStore& store, const std::vector<wires::FriendResp>& listing);

}  // namespace qv::friends
