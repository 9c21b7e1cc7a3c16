// The synced profile fields inside the link state: which keys exist, the
// last-writer-wins merge with its tie-break, local edits, and their
// projection onto the link state's plain members. Pure except
// set_profile_field, which stores the link state (blocking).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/services/accounts/link_state.h"

namespace qv::accounts {

inline constexpr std::uint64_t kProfileFutureSkewSecs = 172'800;
inline constexpr std::size_t kProfileMaxEntries = 1'032;
// What every per-device key starts with ("device.<id>.<name>").
inline constexpr std::string_view kProfileDevicePrefix = "device.";

// Whether `key` is one of the synced keys ("profile.username",
// "profile.avatar", "profile.emails", "device.<id>.{os,avatar,device_type,
// display_name}" with <id> 1..128 of [A-Za-z0-9_-]).
bool is_profile_field_key(std::string_view key);

// Merges one field; true when accepted (stored and marked dirty).
bool merge_profile_field(LinkProfile& profile, std::string_view key, std::string_view value, std::uint64_t rev,
                         std::uint64_t now_secs);

// One synced profile field as another device of the account delivered it.
struct ProfileFieldUpdate {
  std::string key;
  std::string value;
  std::uint64_t rev = 0;  // whole seconds since the Unix epoch
};

// Offers each update in order to merge_profile_field; the keys of those stored.
std::vector<std::string> filter_profile_field_updates(LinkProfile& profile,
                                                      const std::vector<ProfileFieldUpdate>& updates,
                                                      std::uint64_t now_secs);

// Projects the map onto username, avatar and handles (clearing a primary
// that is no longer a handle).
void apply_synced_profile_fields(LinkState& state);
// The user name and the avatar alone, from their fields when set (the handle
// list is left as it is).
void apply_synced_account_names(LinkState& state);

// A local edit stamped max(now, stored rev + 1); stores the link state. False
// when refused, or when storing failed (logged "profile field persist
// failed: {}" with the key).
bool set_profile_field(session::CoreSession& core, std::string_view key, std::string_view value);

}  // namespace qv::accounts
