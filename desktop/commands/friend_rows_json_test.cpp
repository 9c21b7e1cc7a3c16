#include "desktop/commands/friend_rows_json.h"

#include <gtest/gtest.h>

#include "core/services/friends/contact_store.h"
#include "core/session/account_link/account_lifecycle.h"
#include "core/session/core_session.h"
#include "testing/account_shell.h"
#include "testing/fake_host_key_store.h"
#include "testing/temp_dir.h"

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

// Each friend gets its own label and no other: labels of accounts that are
// no friends (before, between and after the friends) are passed over, in both
// forms of the rows and in the snapshot's answer.
TEST(FriendListRows, EachFriendTakesItsOwnLabelAndNoOther) {
  qv::testing::ScopedHostKeyStore keys{std::make_shared<qv::testing::FakeHostKeyStore>()};
  qv::testing::TempDir dir;
  session::CoreSessionOptions o;
  o.scratch_parent = dir.path() / "scratch";
  auto opened = session::open_core_session(dir.path() / "d", o);
  ASSERT_TRUE(opened);
  ASSERT_TRUE(accounts::create_account(**opened, "Anna"));
  auto& core = **opened;
  core.friends().contacts.with([&](friends::ContactStore& s) {
    for (const char* account : {"bb", "cc", "dd", "ff"}) {
      friends::SyncedContact c;
      c.handle = std::string("h-") + account;
      friends::put_contact_field(s, account, c, 5, "w");
    }
  });
  core.friends().labels.with([&](friends::LabelStore& l) {
    for (const char* account : {"aa", "cc", "cd", "ff", "zz"})
      l.labels[account] = friends::FriendLabel{std::string("L-") + account, "fox"};
  });
  const auto names = [](const std::vector<FriendListRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.entry.account_id + "=" + r.local_name.value_or("-"));
    return out;
  };
  const std::vector<std::string> want = {"bb=-", "cc=L-cc", "dd=-", "ff=L-ff"};
  const auto rows = friend_list_rows(core, friends::friend_list_snapshot(core));
  EXPECT_EQ(names(rows), want);
  // The snapshot's own answer pairs the labels the same way.
  EXPECT_EQ(friend_list_json(core, friends::friend_list_snapshot(core)), friend_list_rows_json(rows));
  EXPECT_EQ(names(friend_list_rows(core, std::vector<friends::FriendRow>{{"ff", "", false, false}, {"bb", "", false, false},
                                                                           {"dd", "", false, false}, {"cc", "", false, false}})),
            want);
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
