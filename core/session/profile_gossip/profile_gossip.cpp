/*
 * Carries profile edits from this device to its siblings and merges the rows that siblings send
 * back. A local edit is stored first, then its key is queued for a background worker, which walks
 * the sibling list once per burst. In the other direction, received rows pass a device check and a
 * filter before they are saved under the link write lock. Snapshots are built from the stored link
 * state, so they carry what was last saved.
 */
#include "core/session/profile_gossip/profile_gossip.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/identity/cert/cert_body.h"
#include "core/identity/key_id.h"
#include "core/identity/roster/roster_store.h"
#include "core/obs/log.h"
#include "core/platform/runtime/plain_thread.h"
#include "core/services/accounts/link_state.h"
#include "core/services/accounts/profile_fields.h"
#include "core/services/discovery/discovery_timings.h"
#include "core/session/core_session.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/session/profile_gossip/sibling_gossip.h"

namespace qv::session {
namespace profile_gossip_detail {

constexpr std::string_view kAccountTarget = "qv::svc::account";

// Every device id of the roster, in roster order.
std::vector<std::string> roster_ids(CoreSession& core) {
  std::vector<std::string> ids;
  auto roster = core.roster();
  if (!roster) return ids;
  for (const auto& e : identity::roster_device_list(*roster)) {
    // An entry whose body does not decode is left out; the remaining devices are still listed.
    if (auto body = identity::decode_cert_body(e.body)) ids.push_back(identity::key_id_hex(body->did));
  }
  return ids;
}

std::string own_device_id(CoreSession& core) {
  auto id = core.identity().current_device_id();
  return id ? id->text() : std::string();
}

}  // namespace profile_gossip_detail

std::vector<std::string> gossip_siblings(CoreSession& core) {
  using namespace profile_gossip_detail;
  const std::string own = own_device_id(core);
  // Copied out of its guard, so the lock is not held while the roster is read and decoded.
  const std::set<std::string> revoked = core.revoked_devices().with([](const auto& s) { return s; });
  std::vector<std::string> out;
  for (auto& id : roster_ids(core)) {
    if (id == own || revoked.contains(id)) continue;
    // A device listed twice is visited once, at its first position in the roster.
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(std::move(id));
  }
  return out;
}

void walk_profile_gossip(CoreSession& core, std::size_t distinct_keys) {
  using namespace profile_gossip_detail;
  log::debug(kAccountTarget, "profile gossip: coalesced change burst, walking the roster once",
             {{"fields", distinct_keys}});
  // Each sibling the way a meeting reaches it: as a notice over its live BLE
  // link, else over a sealed lane within the answer bound.
  for (const auto& device : gossip_siblings(core)) {
    // Siblings are handled one after another, and a failure is logged without stopping the walk. A
    // slow device therefore delays the ones behind it.
    Status s = run_profile_gossip(core, device);
    if (!s) log::debug(kAccountTarget, fmt::format("profile gossip failed: {}", s.error().text), {{"peer", device}});
  }
}

// Returns false when the field was not stored, and then nothing is announced or queued. True means
// stored and queued, not that a sibling has received it.
bool queue_profile_gossip(CoreSession& core, std::string_view key, std::string_view value) {
  if (!accounts::set_profile_field(core, key, value)) return false;
  // The shell's roster view shows the new fields at once.
  if (auto listener = core.roster_listener_slot().with([](const auto& l) { return l; })) {
    if (auto roster = core.roster()) listener->on_roster_updated(identity::roster_device_list(*roster));
  }
  auto& state = core.profile_gossip();
  // Trying the old queue and replacing it happen under one lock, so two simultaneous edits cannot
  // both start a worker.
  state.queue.with([&](std::shared_ptr<GossipQueue>& q) {
    // A refused push means the last worker has closed its queue; this key then goes into a new
    // queue with a new worker.
    if (q && q->push(std::string(key))) return;
    auto fresh = std::make_shared<GossipQueue>();
    fresh->push(std::string(key));
    // The detached thread holds the session weakly, so a pending burst does not keep a closed
    // session alive. It does own the queue through `fresh`, which remains valid even after the
    // slot holds another.
    const std::weak_ptr<CoreSession> weak = core.weak_from_this();
    const Clock* clock = &core.clock();
    PlainThread::start("qv-gossip", [fresh, weak, clock] {
      profile_gossip_worker(
          *fresh,
          [weak](std::size_t keys) {
            auto c = weak.lock();
            // Answering false ends the worker loop, which closes the queue.
            if (!c || c->stopping()) return false;
            walk_profile_gossip(*c, keys);
            return true;
          },
          *clock, discovery::DiscoveryTimings{}.gossip_coalesce);
    }).detach();
    q = std::move(fresh);
  });
  return true;
}

// Sorts twice: first by importance to decide which rows survive the cap, then by key for the
// output. With a cap of 3 and rows profile.username rev 1, device.a rev 9, device.b rev 7 and
// device.c rev 8, device.b is dropped and the result is device.a, device.c, profile.username.
std::vector<wires::ProfileFieldEntry> collect_profile_rows(const accounts::LinkProfile& profile) {
  std::vector<wires::ProfileFieldEntry> rows;
  for (const auto& [key, entry] : profile.fields) rows.push_back(wires::ProfileFieldEntry{key, entry.value, entry.rev});
  // The account's own fields first, then the newest device fields: a map of
  // many devices must not crowd out the user name.
  const auto device_key = [](const wires::ProfileFieldEntry& r) { return r.key.starts_with("device."); };
  std::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
    if (device_key(a) != device_key(b)) return !device_key(a);
    if (a.rev != b.rev) return a.rev > b.rev;
    // The key breaks ties between equal revisions, so the same profile yields the same rows at the
    // cap.
    return a.key < b.key;
  });
  if (rows.size() > kProfileSyncMaxRows) rows.resize(kProfileSyncMaxRows);
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return rows;
}

wires::ProfileSync profile_sync_snapshot(CoreSession& core) {
  const accounts::LinkState state = accounts::load_link_state(core);
  wires::ProfileSync out;
  out.entries = collect_profile_rows(state.profile);
  return out;
}

Status install_sibling_profile(CoreSession& core, std::string_view authenticated_device,
                               const wires::ProfileSync& received) {
  // Only a device of this account may change this account's profile.
  const auto siblings = gossip_siblings(core);
  // Refused before any row is looked at. The sibling list leaves out revoked devices and this
  // device itself, so neither can be the sender here.
  if (authenticated_device.empty() ||
      std::find(siblings.begin(), siblings.end(), authenticated_device) == siblings.end()) {
    return fail(ErrorKind::Protocol, "profile-sync refused: not a device of this account");
  }
  std::vector<accounts::ProfileFieldUpdate> updates;
  for (const auto& e : received.entries) updates.push_back({e.key, e.value, e.rev});
  bool changed = false;
  Status stored = core.link_write_lock().with([&](std::monostate&) -> Status {
    // Loaded inside the lock: a state read earlier could overwrite a change saved by another
    // holder of this lock in between.
    accounts::LinkState state = accounts::load_link_state(core);
    const auto taken = accounts::filter_profile_field_updates(state.profile, updates, core.clock().unix_ms() / 1000);
    // Nothing new counts as success, with no write and no listener call.
    if (taken.empty()) return {};
    changed = true;
    accounts::apply_synced_profile_fields(state);
    return accounts::persist_link_state(core, state);
  });
  if (!stored) return stored;
  // Reached only after a successful save and with the write lock released, so a listener may
  // itself cause a profile write.
  if (changed) {
    if (auto listener = core.roster_listener_slot().with([](const auto& l) { return l; })) {
      if (auto roster = core.roster()) listener->on_roster_updated(identity::roster_device_list(*roster));
    }
  }
  return {};
}

Status apply_profile_sync(CoreSession& core, std::string_view sender, const wires::ProfileSync& received) {
  auto host = nearby::core_nearby_host(core.shared_from_this());
  // Without a host the sender gets the class "other" and is refused; a failed classification is
  // refused too.
  auto cls = host ? host->classify_device(sender) : Result<std::uint8_t>(nearby::kDeviceClassOther);
  if (!cls || *cls != nearby::kDeviceClassOwn) {
    return fail(ErrorKind::Protocol, "profile-sync refused: not a device of this account");
  }
  return install_sibling_profile(core, sender, received);
}

Result<wires::ProfileSync> answer_profile_gossip(CoreSession& core, std::string_view authenticated_device,
                                                 const wires::ProfileSync& received) {
  // Installs before taking the snapshot, so the answer already includes the sender's accepted
  // rows. A refused sender gets the error and none of this device's rows.
  if (auto s = apply_profile_sync(core, authenticated_device, received); !s) return fail(s.error());
  return profile_sync_snapshot(core);
}

}  // namespace qv::session
