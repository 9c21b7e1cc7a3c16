// Small value types of control-line fields that are neither plain JSON values
// nor records: the kind of a friend-ask and one entry of a profile-sync.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qv::wires {

// What a friend-ask line asks. A kind text other than the three below reads
// as Unknown, so a newer peer's kind is dropped by the friend logic rather
// than failing the line; Unknown is written as "unknown".
enum class FriendAskKind : std::uint8_t { Ask, Accept, Decline, Unknown };

constexpr std::string_view friend_ask_kind_text(FriendAskKind k) {
  switch (k) {
    case FriendAskKind::Ask:
      return "ask";
    case FriendAskKind::Accept:
      return "accept";
    case FriendAskKind::Decline:
      return "decline";
    case FriendAskKind::Unknown:
      return "unknown";
  }
  return "unknown";
}

// The kind a text names, case-sensitively; Unknown for any other text.
constexpr FriendAskKind friend_ask_kind_from_text(std::string_view s) {
  if (s == "ask") return FriendAskKind::Ask;
  if (s == "accept") return FriendAskKind::Accept;
  if (s == "decline") return FriendAskKind::Decline;
  return FriendAskKind::Unknown;
}

// One synced profile field, written as the JSON array [key, value, revision].
struct ProfileFieldEntry {
  std::string key;
  std::string value;
  std::uint64_t rev = 0;
  bool operator==(const ProfileFieldEntry&) const = default;
};

}  // namespace qv::wires
