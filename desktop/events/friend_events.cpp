#include "desktop/events/friend_events.h"

#include "core/domain/json_object_writer.h"
#include "desktop/events/event_bridge.h"
#include "desktop/events/event_names.h"
#include "desktop/events/offer_events.h"

namespace qv::desktop {
namespace friend_events_detail {

// An object of one or two text members, in the order given (no second when k2 is empty).
void emit_friend_texts(AppHandle& app, std::string_view name, std::string_view k1, std::string_view v1,
                       std::string_view k2, std::string_view v2) {
  emit_event_with(app, name, [&](std::string& out) {
    JsonObjectWriter w(out);
    (void)w.string_member(k1, v1);
    if (!k2.empty()) (void)w.string_member(k2, v2);
    (void)w.close_object();
    return w.status();
  });
}

}  // namespace friend_events_detail

void emit_friend_event(AppHandle& app, const FriendEvent& event) {
  using friend_events_detail::emit_friend_texts;
  struct Visit {
    AppHandle& app;
    void operator()(const FriendRequestEvent& e) const {
      emit_friend_texts(app, event::onFriendRequest, "from_account", e.from_account, {}, {});
    }
    void operator()(const FriendAcceptedEvent& e) const {
      emit_friend_texts(app, event::onFriendAccepted, "account", e.account_id, {}, {});
    }
    void operator()(const FriendPresenceEvent& e) const {
      emit_event_with(app, event::onFriendPresence, [&](std::string& out) {
        JsonObjectWriter w(out);
        (void)w.string_member("account", e.account_id);
        (void)w.bool_member("online", e.online);
        (void)w.close_object();
        return w.status();
      });
    }
    void operator()(const FriendsChangedEvent&) const { emit_event(app, event::onFriendsChanged); }
    void operator()(const GroupsChangedEvent&) const { emit_event(app, event::onGroupsChanged); }
  };
  std::visit(Visit{app}, event);
}

void emit_nearby_friend_ask(AppHandle& app, std::string_view device_id, std::string_view handle) {
  friend_events_detail::emit_friend_texts(app, event::onNearbyFriendAsk, "device_id", device_id, "handle", handle);
}

void emit_nearby_friend_answer(AppHandle& app, std::string_view device_id, std::string_view outcome) {
  friend_events_detail::emit_friend_texts(app, event::onNearbyFriendAnswer, "device_id", device_id, "outcome",
                                          outcome);
}

void ShellShareListener::on_upload_progress(std::string_view share_id, std::uint64_t sent, std::uint64_t total) {
  emit_share_upload_progress(*app_, share_id, sent, total);
}

}  // namespace qv::desktop
