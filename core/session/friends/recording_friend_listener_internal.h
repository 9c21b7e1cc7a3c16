// Private to the friends tests: a FriendEventListener that keeps every event
// it got, in order.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/ports/friend_event_listener.h"

namespace qv::friends {

class RecordingFriendListener final : public FriendEventListener {
 public:
  void on_friend_event(const FriendEvent& e) override { events.push_back(e); }
  std::vector<FriendEvent> events;
};

// The same for events raised on another thread (the push consumer's) while
// the test polls.
class LockedFriendListener final : public FriendEventListener {
 public:
  void on_friend_event(const FriendEvent& e) override {
    std::lock_guard lock(mu_);
    events_.push_back(e);
  }
  std::vector<FriendEvent> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<FriendEvent> events_;
};

}  // namespace qv::friends
