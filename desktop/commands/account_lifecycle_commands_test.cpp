#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "desktop/commands/desktop_shell.h"
#include "testing/command_probe.h"
#include "testing/fake_host_key_store.h"
#include "testing/recording_app_handle.h"
#include "testing/temp_dir.h"

namespace qv::desktop {
namespace detail_account_lifecycle_commands_test {

using Json = nlohmann::json;

TEST(AccountLifecycleCommands, CreateOnceThenSignOutWithoutAServerStillWipes) {
  qv::testing::TempDir home;
  qv::testing::ScopedHostKeyStore keys(std::make_shared<qv::testing::FakeHostKeyStore>());
  ShellOptions options;
  options.env = DataFolderEnv{home.path().string(), std::nullopt, std::nullopt};
  DesktopShell shell(std::make_shared<qv::testing::RecordingAppHandle>(), std::move(options));
  const auto call = [&](const char* name, const std::string& args = "") { return qv::testing::call(shell, name, args); };

  EXPECT_FALSE(call("create_account", "{}").ok);  // no displayName
  ASSERT_EQ(call("new_core").json, "null");
  ASSERT_EQ(call("create_account", R"({"displayName":"Anna"})").json, "null");
  EXPECT_EQ(call("account_state").json, R"({"state":"Unfinished","email":null})");
  auto again = call("create_account", R"({"displayName":"Anna"})");
  ASSERT_FALSE(again.ok);
  EXPECT_EQ(Json::parse(again.json).value("code", ""), "AccountExists");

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
