// The nearby friend ask's commands on one device: the arguments are read
// before the core is taken, and the ask service's refusals reach the page
// with their kinds and texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/account_shell.h"

namespace qv::desktop {
namespace nearby_friend_commands_test_detail {

using Json = nlohmann::json;

Json answer_of(qv::testing::AccountShell& s, const char* command, const Json& args) {
  return Json::parse(s.call(command, args.dump()).json);
}

TEST(NearbyFriendCommands, TheArgumentsComeFirstThenTheCore) {
  qv::testing::AccountShell s;
  const Json no_core = {{"code", "Internal"}, {"message", "core not initialised (call new_core first)"}, {"errorCode", nullptr}};
  EXPECT_EQ(answer_of(s, "ask_nearby_friend", {{"deviceId", "d"}}), no_core);
  EXPECT_EQ(answer_of(s, "answer_nearby_friend", {{"deviceId", "d"}, {"accept", false}}), no_core);
  for (const auto& [command, args, key] : std::vector<std::tuple<const char*, Json, const char*>>{
           {"ask_nearby_friend", Json::object(), "deviceId"},
           {"ask_nearby_friend", {{"deviceId", 7}}, "deviceId"},
           {"answer_nearby_friend", {{"deviceId", "d"}}, "accept"},
           {"answer_nearby_friend", {{"deviceId", "d"}, {"accept", "yes"}}, "accept"},
       }) {
    SCOPED_TRACE(std::string(command) + " " + args.dump());
    auto answer = s.call(command, args.dump());
    EXPECT_FALSE(answer.ok);
    EXPECT_NE(answer.json.find(std::string("invalid args `") + key + "` for command `" + command + "`"),
              std::string::npos)
        << answer.json;
  }
}

// With a core but no pairing to the device: an ask names the device it does
// not know, an answer finds nothing waiting (the page's probe of the feature
// is such an answer, with an empty id).
TEST(NearbyFriendCommands, ADeviceWithoutAPairingIsRefusedByTheService) {
  qv::testing::AccountShell s;
  ASSERT_EQ(s.call("new_core").json, "null");
  ASSERT_EQ(s.call("create_account", Json{{"displayName", "Anna"}}.dump()).json, "null");
  const std::string stranger(64, 'c');
  EXPECT_EQ(answer_of(s, "ask_nearby_friend", {{"deviceId", stranger}}),
            (Json{{"code", "UnknownDevice"}, {"message", "unknown device: " + stranger}, {"errorCode", "E-1C03"}}));
  const Json nothing_waiting = {{"code", "InvalidArgument"},
                                {"message", "add friend: no friend request from this device is waiting"},
                                {"errorCode", "E-1001"}};
  for (const std::string& device : {stranger, std::string()}) {
    for (bool accept : {true, false}) {
      SCOPED_TRACE(device + (accept ? " accept" : " decline"));
      EXPECT_EQ(answer_of(s, "answer_nearby_friend", {{"deviceId", device}, {"accept", accept}}), nothing_waiting);
    }
  }
}

}  // namespace nearby_friend_commands_test_detail
}  // namespace qv::desktop
