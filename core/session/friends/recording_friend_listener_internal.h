// Private to the friends tests: a FriendEventListener that keeps every event
// it got, in order.
#pragma once

#include <vector>

#include "core/ports/friend_event_listener.h"

namespace qv::friends {

class RecordingFriendListener final : public FriendEventListener {
 public:
  void on_friend_event(const FriendEvent& e) override { events.push_back(e); }
  std::vector<FriendEvent> events;
};

}  // namespace qv::friends
