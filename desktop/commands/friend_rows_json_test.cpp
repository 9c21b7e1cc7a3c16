#include "desktop/commands/friend_rows_json.h"

#include <gtest/gtest.h>

#include "testing/account_shell.h"

namespace qv::desktop {
namespace detail_friend_rows_json_test {

TEST(FriendRowsJson, AbsentValuesAreNullAndTheMembersKeepTheirOrder) {
  const std::vector<FriendListRow> rows = {
      {{"aa", "ann", true, false}, std::nullopt, std::nullopt, std::nullopt},
      {{"bb", "", false, true}, -5, "Bee", "fox-1"},
  };
  EXPECT_EQ(friend_list_rows_json(rows),
            R"([{"account_id":"aa","handle":"ann","online":true,"auto_accept":false,"reset_at":null,)"
            R"("local_name":null,"local_avatar":null},)"
            R"({"account_id":"bb","handle":"","online":false,"auto_accept":true,"reset_at":-5,)"
            R"("local_name":"Bee","local_avatar":"fox-1"}])");
  EXPECT_EQ(friend_list_rows_json({}), "[]");
  EXPECT_EQ(friend_request_rows_json({{"aa", "", -1}, {"bb", "bob", 7}}),
            R"([{"from_account":"aa","from_handle":"","created_at":0},{"from_account":"bb","from_handle":"bob","created_at":7}])");
  EXPECT_EQ(friend_device_rows_json({{"d1", "Desk", "desktop", true}}),
            R"([{"device_id":"d1","device_name":"Desk","device_type":"desktop","peer_needs_update":true}])");
}

// Before new_core every command of the family answers the same Internal error.
TEST(FriendCommandsWithoutCore, EachAnswersCoreNotInitialised) {
  qv::testing::AccountShell s;
  const char* calls[][2] = {
      {"friends_snapshot", ""},
      {"list_friends", ""},
      {"register_friend_listener", ""},
      {"claim_username", R"({"handle":"x"})"},
      {"send_friend_request", R"({"handleOrUsername":"x"})"},
      {"unfriend", R"({"accountId":"x"})"},
      {"set_friend_label", R"({"accountId":"x"})"},
      {"list_groups", ""},
      {"create_group", R"({"name":"x","memberAccountIds":[]})"},
      {"share_list", ""},
      {"share_create", R"({"paths":[]})"},
      {"share_revoke", R"({"shareId":"x"})"},
  };
  for (const auto& [name, args] : calls) {
    auto answer = s.call(name, args);
    EXPECT_TRUE(answer.dispatched) << name;
    EXPECT_EQ(answer.json, R"js({"code":"Internal","message":"core not initialised (call new_core first)","errorCode":null})js") << name;
  }
  // The argument reader comes first.
  auto mistyped = s.call("respond_friend_request", R"({"accountId":"x","accept":"yes"})");
  EXPECT_FALSE(mistyped.ok);
  EXPECT_EQ(mistyped.json.find("core not initialised"), std::string::npos);
}

}  // namespace detail_friend_rows_json_test
}  // namespace qv::desktop
