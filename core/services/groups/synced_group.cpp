/*
 * Converts groups between their stored JSON value and SyncedGroup, and finds the live ones in a
 * field map. Decoding is lenient: a member of the wrong type or size falls back to its default or
 * is cut, and just a value that is no JSON object is rejected. The single lookup and the scans all
 * go through group_of, so the rule for what counts as live stands in one place.
 */
#include "core/services/groups/synced_group.h"

#include <algorithm>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "core/domain/utf8.h"

namespace qv::groups {

std::string cut_group_name(std::string_view name) {
  std::size_t end = 0;
  while (end < name.size()) {
    // An ill-formed byte counts alone, so a broken name is still cut in bytes.
    const std::size_t n = std::max<std::size_t>(1, utf8_sequence_length(name, end));
    // A sequence that would cross the limit is left out whole: after 255 ASCII bytes a two-byte
    // character would end at 257, so the cut stays at 255.
    if (end + n > kGroupNameMaxBytes) break;
    end += n;
  }
  return std::string(name.substr(0, end));
}

namespace synced_group_detail {

bool member_within_limits(const std::string& m) { return !m.empty() && m.size() <= kGroupTextMaxBytes; }

}  // namespace synced_group_detail

using synced_group_detail::member_within_limits;

std::optional<SyncedGroup> group_from_sync_value(std::string_view group_id, std::string_view value_json) {
  // With exceptions turned off, bad text gives a discarded value, which is tested before use.
  const auto v = nlohmann::json::parse(value_json, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  SyncedGroup out;
  out.id = std::string(group_id);
  if (const auto it = v.find("name"); it != v.end() && it->is_string())
    out.name = cut_group_name(it->get_ref<const std::string&>());
  if (const auto it = v.find("members"); it != v.end() && it->is_array()) {
    for (const auto& e : *it) {
      // The limit counts accepted members, so skipped elements do not use up places.
      if (out.members.size() == kGroupMembersMax) break;
      if (!e.is_string()) continue;
      const auto& m = e.get_ref<const std::string&>();
      if (member_within_limits(m)) out.members.push_back(m);
    }
  }
  if (const auto it = v.find("owner"); it != v.end() && it->is_string() &&
                                       it->get_ref<const std::string&>().size() <= kGroupTextMaxBytes)
    out.owner = it->get_ref<const std::string&>();
  if (const auto it = v.find("created_at"); it != v.end() && it->is_number_integer()) {
    // The parser stores non-negative integers as unsigned, so they need a range check before the
    // cast: 9223372036854775808 is one past the signed maximum and leaves created_at at 0.
    // Negative ones are already signed.
    if (!it->is_number_unsigned()) {
      out.created_at = it->get<std::int64_t>();
    } else if (const auto u = it->get<std::uint64_t>();
               u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out.created_at = static_cast<std::int64_t>(u);
    }
  }
  if (const auto it = v.find("removed"); it != v.end() && it->is_boolean()) out.removed = it->get<bool>();
  return out;
}

std::optional<SyncedGroup> group_of(const VersionedJsonFields& fields, std::string_view group_id) {
  const auto it = fields.find(std::string(kGroupKeyPrefix) + std::string(group_id));
  if (it == fields.end()) return std::nullopt;
  auto g = group_from_sync_value(group_id, it->second.value_json);
  if (!g || g->removed) return std::nullopt;
  return g;
}

std::string group_to_sync_value(const SyncedGroup& g) {
  // nlohmann's object keeps its members in byte order, which the stored form needs.
  const nlohmann::json v = {
      {"created_at", g.created_at}, {"members", g.members}, {"name", g.name}, {"owner", g.owner}, {"removed", g.removed}};
  // Invalid UTF-8 is replaced instead of making dump() throw, so a name with broken bytes still
  // encodes.
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<std::string> roster_members(const std::vector<std::string>& listed) {
  std::vector<std::string> out;
  // These views point into `listed`, which outlives the set.
  std::set<std::string_view> seen;
  // Repeats count towards the limit although they are not kept: 128 times "a" followed by "b"
  // gives just "a". Testing out.size() instead would read further into the list than the decoder
  // does.
  std::size_t counted = 0;
  for (const auto& m : listed) {
    if (counted == kGroupMembersMax) break;
    if (!member_within_limits(m)) continue;
    ++counted;
    if (seen.insert(m).second) out.push_back(m);
  }
  return out;
}

std::optional<SyncedGroup> first_live_group_outside(const VersionedJsonFields& fields,
                                                    const std::set<std::string, std::less<>>& ids) {
  // The map is ordered by key, so the group keys form one run: lower_bound finds its start, and
  // the first key without the prefix ends it.
  for (auto it = fields.lower_bound(std::string(kGroupKeyPrefix)); it != fields.end(); ++it) {
    const std::string_view key = it->first;
    if (!key.starts_with(kGroupKeyPrefix)) break;
    const auto id = key.substr(kGroupKeyPrefix.size());
    if (ids.contains(id)) continue;
    if (auto g = group_of(fields, id)) return g;
  }
  return std::nullopt;
}

std::optional<SyncedGroup> first_live_group(const VersionedJsonFields& fields) {
  return first_live_group_outside(fields, {});
}

std::vector<SyncedGroup> live_groups(const VersionedJsonFields& fields) {
  std::vector<SyncedGroup> out;
  for (auto it = fields.lower_bound(std::string(kGroupKeyPrefix)); it != fields.end(); ++it) {
    const std::string_view key = it->first;
    if (!key.starts_with(kGroupKeyPrefix)) break;
    if (auto g = group_of(fields, key.substr(kGroupKeyPrefix.size()))) out.push_back(std::move(*g));
  }
  return out;
}

}  // namespace qv::groups
