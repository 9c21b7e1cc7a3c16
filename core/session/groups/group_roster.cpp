#include "core/session/groups/group_roster.h"

#include <set>
#include <string>

#include "core/obs/log.h"
#include "core/ports/friend_event_listener.h"
#include "core/services/groups/group_error.h"
#include "core/services/groups/group_sends.h"
#include "core/services/groups/group_store.h"
#include "core/session/core_session.h"
#include "core/session/friends/friend_events.h"
#include "core/session/groups/group_save.h"
#include "core/session/groups/group_server.h"

namespace qv::groups {
namespace group_roster_detail {

SyncedGroup tombstone(std::string id) {
  SyncedGroup t;
  t.id = std::move(id);
  t.removed = true;
  return t;
}

bool same_group(const SyncedGroup& a, const SyncedGroup& b) {
  return a.created_at == b.created_at && a.id == b.id && a.name == b.name && a.members == b.members &&
         a.owner == b.owner;
}

// Folds the roster into the store; answers whether anything changed.
bool fold_roster(GroupStore& store, const std::vector<wires::GroupResp>& roster, std::size_t live_max,
                 std::int64_t now, const std::string& writer) {
  std::size_t live = live_groups(store.fields).size();
  std::set<std::string, std::less<>> seen;
  bool changed = false;
  for (const auto& entry : roster) {
    seen.insert(entry.group_id);
    const auto existing = group_of(store.fields, entry.group_id);
    if (!existing) {
      if (live >= live_max) continue;
      ++live;
    }
    SyncedGroup fresh{entry.group_id, cut_group_name(entry.name), roster_members(entry.members), entry.owner,
                      entry.created_at, false};
    if (existing && same_group(*existing, fresh)) continue;
    stamp_group_field(store, fresh.id, group_to_sync_value(fresh), now, writer);
    changed = true;
  }
  while (auto gone = first_live_group_outside(store.fields, seen)) {
    stamp_group_field(store, gone->id, group_to_sync_value(tombstone(gone->id)), now, writer);
    changed = true;
  }
  return changed;
}

}  // namespace group_roster_detail

Result<std::vector<SyncedGroup>> reload_group_roster(session::CoreSession& core, const GroupServer& server) {
  auto roster = server.fetch_groups();
  if (!roster) return std::unexpected(map_group_error(roster.error()));
  auto writer = core.identity().current_device_id();
  if (!writer) return std::unexpected(std::move(writer.error()));
  auto& stores = core.group_stores();
  const auto now = static_cast<std::int64_t>(core.clock().unix_ms() / 1000);
  const bool changed = stores.groups.with([&](GroupStore& s) {
    return group_roster_detail::fold_roster(s, *roster, stores.bounds.live_groups_max, now, writer->text());
  });
  stores.last_roster_refresh_secs.store(now);
  if (auto saved = save_groups(core); !saved)
    log::warn(kGroupsLogTarget, "persist refreshed groups failed", {{"error", saved.error().text}});
  if (changed) friends::notify_friend_event(core, GroupsChangedEvent{});
  return stores.groups.with([](const GroupStore& s) { return live_groups(s.fields); });
}

Result<std::vector<SyncedGroup>> reload_group_roster(session::CoreSession& core) {
  auto server = open_group_server(core);
  if (!server) return std::unexpected(std::move(server.error()));
  return reload_group_roster(core, *server);
}

void refresh_groups_logged(session::CoreSession& core, const GroupServer& server) {
  if (auto r = reload_group_roster(core, server); !r)
    log::warn(kGroupsLogTarget, "group roster re-read failed — the cache may be stale until the next refresh",
              {{"error", r.error().text}});
}

}  // namespace qv::groups
