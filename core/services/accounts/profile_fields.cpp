/*
 * Checks the shape of synced profile keys, lets the newest version of each field win and copies
 * the winners into the link state's plain members. Delivered updates and local edits both pass
 * through merge_profile_field, which puts the accepted value in the map and its key in the dirty
 * set. A local edit then projects the map and stores the whole link state under the link write
 * lock; filter_profile_field_updates leaves both steps to its caller.
 */
#include "core/services/accounts/profile_fields.h"

#include <array>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/domain/strict_json.h"
#include "core/obs/log.h"
#include "core/session/core_session.h"

namespace qv::accounts {
namespace {

constexpr std::array<std::string_view, 3> kAccountKeys = {"profile.username", "profile.avatar", "profile.emails"};
constexpr std::array<std::string_view, 4> kDeviceNames = {"os", "avatar", "device_type", "display_name"};
constexpr std::size_t kDeviceIdMaxChars = 128;

bool device_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Evicts the "device." entry with the smallest rev (then key); false when none.
bool evict_one_device_field(LinkProfile& profile) {
  // The strict comparison keeps the first of several entries with equal rev in map order. Account
  // keys are passed over, so they are never the victim.
  auto victim = profile.fields.end();
  for (auto it = profile.fields.begin(); it != profile.fields.end(); ++it) {
    if (!std::string_view(it->first).starts_with(kProfileDevicePrefix)) continue;
    if (victim == profile.fields.end() || it->second.rev < victim->second.rev) victim = it;
  }
  if (victim == profile.fields.end()) return false;
  // The dirty mark goes first: victim->first belongs to the entry and is gone once the entry is
  // erased.
  profile.dirty.erase(victim->first);
  profile.fields.erase(victim);
  return true;
}

}  // namespace

bool is_profile_field_key(std::string_view key) {
  for (auto k : kAccountKeys)
    if (key == k) return true;
  if (!key.starts_with(kProfileDevicePrefix)) return false;
  // For "device.d1.os" the rest is "d1.os", the dot is at 2 and the name is "os". The id ends at
  // the first dot, so "device.a.b.os" gives the name "b.os" and is refused.
  const std::string_view rest = key.substr(kProfileDevicePrefix.size());
  const std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot > kDeviceIdMaxChars) return false;
  for (char c : rest.substr(0, dot))
    if (!device_id_char(c)) return false;
  const std::string_view name = rest.substr(dot + 1);
  for (auto n : kDeviceNames)
    if (name == n) return true;
  return false;
}

bool merge_profile_field(LinkProfile& profile, std::string_view key, std::string_view value, std::uint64_t rev,
                         std::uint64_t now_secs) {
  if (!is_profile_field_key(key)) return false;
  if (rev > now_secs + kProfileFutureSkewSecs) return false;
  const std::string k(key);
  if (auto it = profile.fields.find(k); it != profile.fields.end()) {
    if (it->second.rev > rev) return false;
    // At equal rev the greater value wins, so "bob" replaces "anna" and not the reverse, whichever
    // arrives first. An identical value is refused, so a repeated delivery does not mark the key
    // dirty again.
    if (it->second.rev == rev && !(value > std::string_view(it->second.value))) return false;
  } else if (profile.fields.size() >= kProfileMaxEntries && !evict_one_device_field(profile)) {
    return false;
  }
  profile.fields[k] = ProfileFieldEntry{std::string(value), rev};
  profile.dirty.insert(k);
  return true;
}

std::vector<std::string> filter_profile_field_updates(LinkProfile& profile,
                                                      const std::vector<ProfileFieldUpdate>& updates,
                                                      std::uint64_t now_secs) {
  std::vector<std::string> stored;
  for (const auto& u : updates) {
    if (merge_profile_field(profile, u.key, u.value, u.rev, now_secs)) stored.push_back(u.key);
  }
  return stored;
}

void apply_synced_account_names(LinkState& state) {
  const auto& f = state.profile.fields;
  if (auto it = f.find("profile.username"); it != f.end()) state.username = it->second.value;
  if (auto it = f.find("profile.avatar"); it != f.end()) state.avatar = it->second.value;
}

void apply_synced_profile_fields(LinkState& state) {
  apply_synced_account_names(state);
  const auto& f = state.profile.fields;
  if (auto it = f.find("profile.emails"); it != f.end()) {
    auto doc = parse_strict_json(it->second.value);
    if (!doc || !doc->is_array()) return;
    // Handles are collected aside, so one element that is not a string leaves the old list and the
    // primary untouched.
    std::vector<std::string> handles;
    for (const auto& e : *doc) {
      if (!e.is_string()) return;
      handles.push_back(e.get<std::string>());
    }
    state.handles = std::move(handles);
    if (state.primary && std::find(state.handles.begin(), state.handles.end(), *state.primary) == state.handles.end())
      state.primary.reset();
  }
}

bool set_profile_field(session::CoreSession& core, std::string_view key, std::string_view value) {
  return core.link_write_lock().with([&](std::monostate&) {
    LinkState state = load_link_state(core);
    const std::uint64_t now = core.clock().unix_ms() / 1000;
    // A clock behind the stored rev must not lose the edit: with now at 900 and a stored rev of
    // 1000 the edit gets 1001.
    std::uint64_t rev = now;
    if (auto it = state.profile.fields.find(std::string(key)); it != state.profile.fields.end())
      rev = std::max(now, it->second.rev + 1);
    // rev also stands in for the current time, so the future-skew check does not refuse a local
    // edit. An unknown key is refused here, before anything is stored.
    if (!merge_profile_field(state.profile, key, value, rev, rev)) return false;
    apply_synced_profile_fields(state);
    if (auto s = persist_link_state(core, state); !s) {
      log::warn(kAccountLogTarget, fmt::format("profile field persist failed: {}", key),
                {{"error", format_qv_error(s.error())}});
      return false;
    }
    return true;
  });
}

}  // namespace qv::accounts
