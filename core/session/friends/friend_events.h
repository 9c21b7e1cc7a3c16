// The friend event listener of the session: installed by the shell, told of
// friend requests, presence and changes to the friends.
#pragma once

#include <memory>

#include "core/ports/friend_event_listener.h"

namespace qv::session {
class CoreSession;
}

namespace qv::friends {

// Installs (or with nullptr removes) the listener.
void set_friend_listener(session::CoreSession& core, std::shared_ptr<FriendEventListener> listener);

// Delivers `event` to the listener, if one is installed, with no lock held.
void notify_friend_event(session::CoreSession& core, const FriendEvent& event);
// FriendsChanged.
void notify_friend_listener(session::CoreSession& core);
// GroupsChanged: group data changed (a sync pass, a roster reload, a wipe).
void notify_groups_changed(session::CoreSession& core);

}  // namespace qv::friends
