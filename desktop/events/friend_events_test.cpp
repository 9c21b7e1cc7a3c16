#include "desktop/events/friend_events.h"

#include <gtest/gtest.h>

#include "testing/recording_app_handle.h"

namespace qv::desktop {
namespace detail_friend_events_test {

using Entry = std::pair<std::string, std::string>;

// Each friend event, the nearby ask and its answer, and a share upload: one
// event each, with its payload members in order; only the ask brings the
// main window forward, before its event.
TEST(FriendEvents, EachCallBecomesItsEventAndOnlyTheAskSurfacesTheWindow) {
  auto app = std::make_shared<qv::testing::RecordingAppHandle>();
  app->add_window("main");
  ShellFriendListener friends(app);
  friends.on_friend_event(FriendRequestEvent{"aa"});
  friends.on_friend_event(FriendAcceptedEvent{"bb"});
  friends.on_friend_event(FriendPresenceEvent{"cc", true});
  friends.on_friend_event(FriendsChangedEvent{});
  friends.on_friend_event(GroupsChangedEvent{});
  ShellNearbyFriendListener nearby(app);
  nearby.on_answer("d1", "declined");
  ShellShareListener shares(app);
  shares.on_upload_progress("s1", 0, 21);
  EXPECT_EQ(app->log().size(), app->events().size());  // nothing surfaced so far
  nearby.on_ask("d1", "bob");

  const std::vector<Entry> expected = {
      {"onFriendRequest", R"({"from_account":"aa"})"},
      {"onFriendAccepted", R"({"account":"bb"})"},
      {"onFriendPresence", R"({"account":"cc","online":true})"},
      {"onFriendsChanged", "null"},
      {"onGroupsChanged", "null"},
      {"onNearbyFriendAnswer", R"({"device_id":"d1","outcome":"declined"})"},
      {"onShareUploadProgress", R"({"share_id":"s1","sent_bytes":0,"total_bytes":21})"},
      {"onNearbyFriendAsk", R"({"device_id":"d1","handle":"bob"})"},
  };
  EXPECT_EQ(app->events(), expected);
  const auto log = app->log();
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[log.size() - 4].what, "unminimize main");
  EXPECT_EQ(log[log.size() - 3].what, "show main");
  EXPECT_EQ(log[log.size() - 2].what, "focus main");
  EXPECT_EQ(log.back().what, "in-process onNearbyFriendAsk");
}

}  // namespace detail_friend_events_test
}  // namespace qv::desktop
