// Profile gossip: a local profile edit reaches the account's other devices
// directly, coalesced so that a burst of edits walks the roster once; a
// sibling's gossip is installed and answered with this device's snapshot.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/bounded_seen_set.h"
#include "core/domain/error.h"
#include "core/domain/named_mutex.h"
#include "core/services/accounts/link_state.h"
#include "core/session/profile_gossip/gossip_queue.h"
#include "core/wires/control/sync_messages.h"

namespace qv::session {

class CoreSession;

// Rows a "profile-sync" carries at most.
inline constexpr std::size_t kProfileSyncMaxRows = 64;
// Siblings remembered as gossiped with this run; the oldest is forgotten first.
inline constexpr std::size_t kGossipedPeersCapacity = 64;

// The exchange with one sibling: it reaches the device and sends this
// device's snapshot as "profile-sync"; the answer is installed. The core's
// open fills it with the exchange over a sealed lane (gossip_lane.h); empty,
// every exchange fails.
using GossipExchange = std::function<Status(CoreSession& core, const std::string& device_id)>;

struct ProfileGossipState {
  NamedMutex<std::shared_ptr<GossipQueue>> queue{"gossip queue lock"};
  NamedMutex<GossipExchange> exchange{"gossip exchange lock"};
  NamedMutex<BoundedSeenSet> gossiped_peers{"gossiped peers lock", kGossipedPeersCapacity};
};

// Sets the field locally (set_profile_field) and, when it was stored,
// schedules gossip: false when the edit was refused or not stored.
bool queue_profile_gossip(CoreSession& core, std::string_view key, std::string_view value);

// One walk: the burst line, then one gossip (run_profile_gossip) with every
// device of the account except this one and the revoked, in roster order; a
// failure is logged ("profile gossip failed: {}") and the walk goes on.
void walk_profile_gossip(CoreSession& core, std::size_t distinct_keys);

// The devices a walk visits.
std::vector<std::string> gossip_siblings(CoreSession& core);

// The rows a snapshot carries: the account's own fields before the device
// fields, newer before older, at most 64, listed in key order.
std::vector<wires::ProfileFieldEntry> collect_profile_rows(const accounts::LinkProfile& profile);

// This device's rows as a "profile-sync".
wires::ProfileSync profile_sync_snapshot(CoreSession& core);

// Merges a sibling's rows (sent on a line authenticated as
// `authenticated_device`) into the stored profile and tells the roster
// listener when anything was taken. Protocol "profile-sync refused: not a
// device of this account" unless that device is in this account's roster and
// not revoked; the store's error.
Status install_sibling_profile(CoreSession& core, std::string_view authenticated_device,
                               const wires::ProfileSync& received);

// A "profile-sync" from `sender`, however it came: refused as above unless
// the nearby host classes the sender as this account's device too.
Status apply_profile_sync(CoreSession& core, std::string_view sender, const wires::ProfileSync& received);

// A sibling's "profile-sync": applied as above, and this device's snapshot
// is the answer to send back.
Result<wires::ProfileSync> answer_profile_gossip(CoreSession& core, std::string_view authenticated_device,
                                                 const wires::ProfileSync& received);

}  // namespace qv::session
