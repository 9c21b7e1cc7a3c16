#include "core/services/groups/group_store.h"

#include <array>

#include <nlohmann/json.hpp>

#include "core/domain/json_record.h"
#include "core/domain/saturating.h"
#include "core/domain/strict_json_record.h"
#include "core/identity/roster/versioned_field.h"
#include "core/services/groups/synced_group.h"

namespace qv::groups {
namespace {

using nlohmann::json;

template <class T, class Read>
JsonRead<std::vector<T>> read_list(const json& v, std::string_view what, Read read) {
  auto list = json_array(v, what);
  if (!list) return std::unexpected(std::move(list.error()));
  std::vector<T> out;
  for (const auto& e : **list) {
    auto one = read(e, what);
    if (!one) return std::unexpected(std::move(one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

JsonRead<ShareInfo> read_share(const json& v) {
  static constexpr std::array<std::string_view, 5> kNames = {"share_id", "names", "sizes", "expires_ms", "revoked"};
  if (v.is_object()) {
    for (std::string_view required : {"share_id", "names", "expires_ms", "revoked"}) {
      if (!v.contains(required)) return std::unexpected("missing field `" + std::string(required) + "`");
    }
  }
  auto m = json_record_req(v, kNames, "share", 0b11011);
  if (!m) return std::unexpected(std::move(m.error()));
  ShareInfo s;
  auto id = json_string(*(*m)[0], "share_id");
  if (!id) return std::unexpected(std::move(id.error()));
  s.share_id = std::move(*id);
  auto names = read_list<std::string>(*(*m)[1], "names", json_string);
  if (!names) return std::unexpected(std::move(names.error()));
  s.names = std::move(*names);
  if ((*m)[2] != nullptr && !(*m)[2]->is_null()) {
    auto sizes = read_list<std::uint64_t>(*(*m)[2], "sizes", json_u64);
    if (!sizes) return std::unexpected(std::move(sizes.error()));
    s.sizes = std::move(*sizes);
  }
  // Expiries are unsigned 64-bit on disk; a signed read misread the large ones.
  auto expires = json_u64(*(*m)[3], "expires_ms");
  if (!expires) return std::unexpected(std::move(expires.error()));
  s.expires_ms = *expires;
  auto revoked = json_bool(*(*m)[4], "revoked");
  if (!revoked) return std::unexpected(std::move(revoked.error()));
  s.revoked = *revoked;
  return s;
}

}  // namespace

std::expected<GroupStore, std::string> decode_group_store(std::string_view text) {
  auto doc = parse_strict_json(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  static constexpr std::array<std::string_view, 2> kNames = {"fields", "owner_account"};
  auto m = json_record(*doc, kNames, "group store", 1);
  if (!m) return std::unexpected(std::move(m.error()));
  GroupStore out;
  auto fields = read_versioned_json_fields(*(*m)[0], "fields");
  if (!fields) return std::unexpected(std::move(fields.error()));
  out.fields = std::move(*fields);
  if (const json* owner = (*m)[1]; owner != nullptr && !owner->is_null()) {
    auto t = json_string(*owner, "owner_account");
    if (!t) return std::unexpected(std::move(t.error()));
    out.owner_account = std::move(*t);
  }
  return out;
}

std::string encode_group_store(const GroupStore& store) {
  return encode_owned_fields(store.fields, store.owner_account);
}

void stamp_group_field(GroupStore& store, std::string_view group_id, std::string value_json, std::int64_t ts,
                       std::string writer) {
  std::string key = std::string(kGroupKeyPrefix) + std::string(group_id);
  auto& field = store.fields[key];
  const std::uint64_t rev = add_saturating(field.rev, std::uint64_t{1});
  field = VersionedJsonField{std::move(value_json), rev, ts, std::move(writer)};
  store.dirty.insert(std::move(key));
}

VersionedJsonField pick_newer_field(const VersionedJsonField& local, const VersionedJsonField& incoming) {
  return identity::lww_order(incoming, local) > 0 ? incoming : local;
}

GroupAdmission admit_synced_group_fields(GroupStore& store, const VersionedJsonFields& incoming,
                                         const GroupBounds& bounds) {
  GroupAdmission out;
  for (auto it = incoming.lower_bound(std::string(kGroupKeyPrefix));
       it != incoming.end() && it->first.starts_with(kGroupKeyPrefix); ++it) {
    const auto& [key, field] = *it;
    const auto held = store.fields.find(key);
    const std::uint64_t local_rev = held == store.fields.end() ? 0 : held->second.rev;
    if (!group_from_sync_value(std::string_view(key).substr(kGroupKeyPrefix.size()), field.value_json) ||
        (held == store.fields.end() && store.fields.size() >= bounds.live_groups_max) ||
        field.rev > add_saturating(local_rev, bounds.revision_jump_max)) {
      out.unmergeable.push_back(key);
      continue;
    }
    VersionedJsonField winner = held == store.fields.end() ? field : pick_newer_field(held->second, field);
    if (held != store.fields.end() && held->second == winner) continue;
    store.fields[key] = std::move(winner);
    out.changed = true;
  }
  return out;
}

std::expected<ShareStore, std::string> decode_share_store(std::string_view text) {
  auto doc = parse_strict_json_record(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  static constexpr std::array<std::string_view, 1> kNames = {"shares"};
  auto m = json_record(*doc, kNames, "share store", 0);
  if (!m) return std::unexpected(std::move(m.error()));
  ShareStore out;
  if (const json* shares = (*m)[0]; shares != nullptr && !shares->is_null()) {
    auto list = json_array(*shares, "shares");
    if (!list) return std::unexpected(std::move(list.error()));
    for (const auto& e : **list) {
      auto s = read_share(e);
      if (!s) return std::unexpected(std::move(s.error()));
      out.shares.push_back(std::move(*s));
    }
  }
  return out;
}

}  // namespace qv::groups
