#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/account_shell.h"

namespace qv::desktop {
namespace detail_account_lifecycle_commands_test {

using Json = nlohmann::json;

TEST(AccountLifecycleCommands, CreateOnceThenSignOutWithoutAServerStillWipes) {
  qv::testing::AccountShell s;
  const auto call = [&](const char* name, const std::string& args = "") { return s.call(name, args); };

  EXPECT_FALSE(call("create_account", "{}").ok);  // no displayName
  ASSERT_EQ(call("new_core").json, "null");
  ASSERT_EQ(call("create_account", R"({"displayName":"Anna"})").json, "null");
  EXPECT_EQ(call("account_state").json, R"({"state":"Unfinished","email":null})");
  auto again = call("create_account", R"({"displayName":"Anna"})");
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(Json::parse(again.json).value("code", ""), "AccountExists");

  // The server's device list needs a server to ask.
  auto roster = call("get_server_roster");
  ASSERT_FALSE(roster.ok);
  EXPECT_EQ(Json::parse(roster.json).value("message", ""), "no signal server configured; call set_signal_server");
  const std::string self = Json::parse(call("get_device_id").json).get<std::string>();
  auto report = call("sign_out_everywhere");
  ASSERT_TRUE(report.ok) << report.json;
  EXPECT_EQ(report.json, R"({"revoked":[],"not_revoked":[")" + self +
                             R"("],"detail":"invalid argument: no signal server configured; call set_signal_server"})");
  EXPECT_EQ(call("has_account").json, "false");
  EXPECT_EQ(call("account_state").json, R"({"state":"NoAccount"})");
}

}  // namespace detail_account_lifecycle_commands_test
}  // namespace qv::desktop
