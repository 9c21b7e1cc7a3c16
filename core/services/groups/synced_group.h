// A synced group: the value stored under "group.<group id>" in the group
// store's field map, decoded within its limits, and the one lookup every
// reader of live groups goes through. Pure; thread-safe (the caller holds
// "group store lock" or a copy).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/versioned_json_fields.h"

namespace qv::groups {

struct SyncedGroup {
  std::string id;  // from the field key, never from the value
  std::string name;
  std::vector<std::string> members;
  std::string owner;
  std::int64_t created_at = 0;
  bool removed = false;
  friend bool operator==(const SyncedGroup&, const SyncedGroup&) = default;
};

inline constexpr std::string_view kGroupKeyPrefix = "group.";
inline constexpr std::size_t kGroupNameMaxBytes = 256;
inline constexpr std::size_t kGroupMembersMax = 128;
inline constexpr std::size_t kGroupTextMaxBytes = 128;  // a member id, the owner

// The longest prefix of `name` of at most 256 bytes that ends on a character
// boundary.
std::string cut_group_name(std::string_view name);

// One field value (compact JSON text): none when it is no JSON object. A
// missing or non-string "name" is "", a longer one cut; "members" keeps string
// elements of 1 to 128 bytes, the first 128 of them; "owner" is "" unless a
// string of at most 128 bytes; "created_at" is 0 unless a signed 64-bit
// integer; "removed" is false unless a boolean.
std::optional<SyncedGroup> group_from_sync_value(std::string_view group_id, std::string_view value_json);

// The compact JSON value of `g`, members in byte order ("created_at",
// "members", "name", "owner", "removed"); the id is not written.
std::string group_to_sync_value(const SyncedGroup& g);

// The members a server roster lists, within the decoder's limits (strings of
// 1 to 128 bytes, the first 128 of them), each account once at its first
// place: a member listed twice would otherwise be served twice by a send.
std::vector<std::string> roster_members(const std::vector<std::string>& listed);

// The live group `group_id`: none when its key is absent, its value does not
// decode, or it is marked removed.
std::optional<SyncedGroup> group_of(const VersionedJsonFields& fields, std::string_view group_id);

// The first live group in key order, if any.
std::optional<SyncedGroup> first_live_group(const VersionedJsonFields& fields);
// The first live group in key order whose id is not in `ids`, if any.
std::optional<SyncedGroup> first_live_group_outside(const VersionedJsonFields& fields,
                                                    const std::set<std::string, std::less<>>& ids);
// Every live group, in key order.
std::vector<SyncedGroup> live_groups(const VersionedJsonFields& fields);

}  // namespace qv::groups
