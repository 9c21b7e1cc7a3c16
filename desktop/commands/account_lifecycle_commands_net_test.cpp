#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/session/account_link/account_link.h"
#include "core/session/core_session.h"
#include "desktop/commands/command_context.h"
#include "testing/account_server.h"
#include "testing/account_shell.h"

namespace qv::desktop {
namespace detail_account_lifecycle_commands_net_test {

// The account page's device list, as the server holds it for a device that
// registered there: one row, this device's, in the page's member order.
TEST(AccountLifecycleCommandsNet, TheServerRosterListsThisRegisteredDevice) {
  auto server = qv::testing::TestAccountServer::start();
  ASSERT_TRUE(server.has_value()) << server.error();
  qv::testing::AccountShell s;
  const auto call = [&](const char* name, const std::string& args = "") { return s.call(name, args); };

  ASSERT_EQ(call("new_core").json, "null");
  ASSERT_EQ(call("create_account", R"({"displayName":"Anna"})").json, "null");
  auto core = current_core(s.shell());
  ASSERT_TRUE(core.has_value());
  (*core)->signal_url_slot().with([&](auto& u) { u = (*server)->base_url(); });
  auto registered = accounts::register_device_on_server(**core);
  ASSERT_TRUE(registered.has_value()) << registered.error().text;

  const std::string self = nlohmann::json::parse(call("get_device_id").json).get<std::string>();
  auto rows = call("get_server_roster");
  ASSERT_TRUE(rows.ok) << rows.json;
  EXPECT_EQ(rows.json,
            R"([{"deviceId":")" + self + R"(","name":"Anna","deviceType":"desktop","revoked":false,"isSelf":true}])");
}

}  // namespace detail_account_lifecycle_commands_net_test
}  // namespace qv::desktop
