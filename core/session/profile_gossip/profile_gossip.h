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

#include "core/domain/error.h"
#include "core/domain/named_mutex.h"
#include "core/session/profile_gossip/gossip_queue.h"
#include "core/wires/control/sync_messages.h"

namespace qv::session {

class CoreSession;

// Rows a "profile-sync" carries at most.
inline constexpr std::size_t kProfileSyncMaxRows = 64;

// The exchange with one sibling: it reaches the device and sends this
// device's snapshot as "profile-sync". Filled by the server link; until then
// every exchange fails.
using GossipExchange = std::function<Status(CoreSession& core, const std::string& device_id)>;

struct ProfileGossipState {
  NamedMutex<std::shared_ptr<GossipQueue>> queue{"gossip queue lock"};
  NamedMutex<GossipExchange> exchange{"gossip exchange lock"};
};

// Sets the field locally (set_profile_field) and, when it was stored,
// schedules gossip: false when the edit was refused or not stored.
bool queue_profile_gossip(CoreSession& core, std::string_view key, std::string_view value);

// One walk: the burst line, then an exchange with every device of the
// account except this one and the revoked, in roster order; a failure is
// logged ("profile gossip failed: {}") and the walk goes on.
void walk_profile_gossip(CoreSession& core, std::size_t distinct_keys);

// The devices a walk visits.
std::vector<std::string> gossip_siblings(CoreSession& core);

// This device's rows (at most 64, in key order) as a "profile-sync".
wires::ProfileSync profile_sync_snapshot(CoreSession& core);

// A sibling's "profile-sync" on a line authenticated as `authenticated_device`:
// refused unless that device is in this account's roster and not revoked
// (Protocol "profile-sync refused: not a device of this account"); the rows
// are merged and stored, and this device's snapshot is the answer to send back.
Result<wires::ProfileSync> answer_profile_gossip(CoreSession& core, std::string_view authenticated_device,
                                                 const wires::ProfileSync& received);

}  // namespace qv::session
