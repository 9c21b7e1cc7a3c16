// groups.json (the synced group records) and shares.json (share links) as
// the core open reads them, and the locks they live behind. Decoders are
// pure; the share store's writer is share_store_writer.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/domain/named_mutex.h"
#include "core/ports/share_listener.h"
#include "core/domain/versioned_json_fields.h"

namespace qv::groups {

inline constexpr std::string_view kGroupsFile = "groups.json";
inline constexpr std::string_view kSharesFile = "shares.json";

struct GroupStore {
  VersionedJsonFields fields;
  std::optional<std::string> owner_account;
  // Keys written on this device since the last push; in memory only, so a
  // restart pushes only what it writes itself.
  std::set<std::string> dirty;
  friend bool operator==(const GroupStore&, const GroupStore&) = default;
};

// The limits of the group code, one value so that tests can shrink them.
struct GroupBounds {
  std::chrono::seconds roster_max_age{60};  // a send re-reads an older roster first
  std::size_t sends_kept = 50;               // group_sends.json keeps the newest
  std::size_t live_groups_max = 128;
  std::size_t members_max = 128;
  std::size_t contacts_max = 2048;
  std::uint64_t revision_jump_max = 1'000'000;  // a pulled new key's first revision
  std::size_t profile_budget_bytes = 49'152;
};

// {"fields":{…},"owner_account":"…"}, compact, keys in byte order; no owner
// is "".
std::string encode_group_store(const GroupStore& store);

// A change made here: revision one above the held one (1 for a new key),
// marked dirty for the next push.
void stamp_group_field(GroupStore& store, std::string_view group_id, std::string value_json, std::int64_t ts,
                       std::string writer);

// The last writer's field: the greater rev, then ts, then writer bytes; a
// full tie keeps `local`.
VersionedJsonField pick_newer_field(const VersionedJsonField& local, const VersionedJsonField& incoming);

struct GroupAdmission {
  bool changed = false;                 // a stored field differs from the one before
  std::vector<std::string> unmergeable;  // keys refused, in key order
};

// Merges the "group." fields another device pushed (values already opened)
// by last-writer-wins, never marking a key dirty. A value that does not
// decode, a new key while the map holds `bounds.live_groups_max` fields, or
// a revision more than `bounds.revision_jump_max` above the held one (or
// above 0 for a new key) is refused. Other keys are skipped.
GroupAdmission admit_synced_group_fields(GroupStore& store, const VersionedJsonFields& incoming,
                                         const GroupBounds& bounds);

struct ShareInfo {
  std::string share_id;
  std::vector<std::string> names;
  std::vector<std::uint64_t> sizes;
  std::uint64_t expires_ms = 0;
  bool revoked = false;
  friend bool operator==(const ShareInfo&, const ShareInfo&) = default;
};
struct ShareStore {
  std::vector<ShareInfo> shares;
  friend bool operator==(const ShareStore&, const ShareStore&) = default;
};

std::expected<GroupStore, std::string> decode_group_store(std::string_view text);
// A record must hold "share_id", "names", "expires_ms" and "revoked"
// ("missing field `{}`"); "sizes" may be absent (no sizes); a member twice is
// "duplicate field `{}`".
std::expected<ShareStore, std::string> decode_share_store(std::string_view text);

struct GroupStores {
  NamedMutex<GroupStore> groups{"group store lock"};
  // Held across encode and write, so that saves reach the disk in the order
  // of their snapshots.
  NamedMutex<std::monostate> groups_write{"group store write lock"};
  NamedMutex<ShareStore> shares{"share store lock"};
  // The shell's listener of share uploads; empty drops the reports.
  NamedMutex<std::shared_ptr<ShareListener>> share_listener{"share listener lock"};
  // Whole seconds of the last roster re-read that succeeded; 0 before one.
  std::atomic<std::int64_t> last_roster_refresh_secs{0};
  GroupBounds bounds;
};

}  // namespace qv::groups
