// What the friends service tells the shell: a request arrived, a request was
// accepted, a friend came online or went offline, the friends or the groups
// changed. The shell turns each into one front-end event.
#pragma once

#include <string>
#include <variant>

namespace qv {

struct FriendRequestEvent {
  std::string from_account;
  friend bool operator==(const FriendRequestEvent&, const FriendRequestEvent&) = default;
};
struct FriendAcceptedEvent {
  std::string account_id;
  friend bool operator==(const FriendAcceptedEvent&, const FriendAcceptedEvent&) = default;
};
struct FriendPresenceEvent {
  std::string account_id;
  bool online = false;
  friend bool operator==(const FriendPresenceEvent&, const FriendPresenceEvent&) = default;
};
struct FriendsChangedEvent {
  friend bool operator==(const FriendsChangedEvent&, const FriendsChangedEvent&) = default;
};
struct GroupsChangedEvent {
  friend bool operator==(const GroupsChangedEvent&, const GroupsChangedEvent&) = default;
};

using FriendEvent =
    std::variant<FriendRequestEvent, FriendAcceptedEvent, FriendPresenceEvent, FriendsChangedEvent, GroupsChangedEvent>;

// Called with no lock of the core held, on whatever thread raised the event.
class FriendEventListener {
 public:
  virtual ~FriendEventListener() = default;
  virtual void on_friend_event(const FriendEvent& event) = 0;
};

}  // namespace qv
