/*
 * Keeps the session's one friend listener in a locked slot and hands it each event.
 */
#include "core/session/friends/friend_events.h"

#include "core/session/core_session.h"

namespace qv::friends {

void set_friend_listener(session::CoreSession& core, std::shared_ptr<FriendEventListener> listener) {
  core.friends().listener.with([&](std::shared_ptr<FriendEventListener>& l) { l = std::move(listener); });
}

void notify_friend_event(session::CoreSession& core, const FriendEvent& event) {
  // The shared pointer is copied out under the lock, so the listener stays alive through the call
  // even if it is replaced meanwhile, and may itself call set_friend_listener.
  auto listener = core.friends().listener.with([](const std::shared_ptr<FriendEventListener>& l) { return l; });
  if (listener) listener->on_friend_event(event);
}

void notify_friend_listener(session::CoreSession& core) { notify_friend_event(core, FriendsChangedEvent{}); }

void notify_groups_changed(session::CoreSession& core) { notify_friend_event(core, GroupsChangedEvent{}); }

}  // namespace qv::friends
