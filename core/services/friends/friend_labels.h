// The rules of what a user sets on a friend: the private nickname and avatar
// preset (friend_labels.json), and the local copy of the device access list.
// Pure; thread-safe.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/services/friends/contact_store_error.h"
#include "core/services/friends/friend_stores.h"

namespace qv::friends {

inline constexpr std::size_t kNicknameMaxChars = 64;
inline constexpr std::size_t kAvatarPresetMaxBytes = 32;
inline constexpr std::size_t kDeviceIdMaxBytes = 128;

// `text` without C0 and C1 controls, DEL and the bidirectional marks, then
// without Unicode white space at either end.
std::string clean_nickname(std::string_view text);

// The label to keep: none when neither a nickname (after cleaning) nor a
// preset remains. ContactInvalidLabel for a nickname past 64 characters
// (checked first) or a preset that is not 1 to 32 bytes of [a-z0-9-].
std::expected<std::optional<FriendLabel>, ContactStoreError> checked_friend_label(
    const std::optional<std::string>& nickname, const std::optional<std::string>& avatar_preset);

// friend_labels.json: {"owner":text,"labels":{account:{"nickname","avatar_preset"},…}},
// compact, accounts in order, an absent half left out.
std::string encode_label_store(const LabelStore& labels);

// The ids kept locally from a list the user gave: in order, skipping empty
// ones and ones past 128 bytes, at most 256; duplicates stay.
std::vector<std::string> kept_device_acl(const std::vector<std::string>& ids);

}  // namespace qv::friends
