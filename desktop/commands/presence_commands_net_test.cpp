/*
 * Drives the presence commands through a shell against a test account server and watches the link
 * status that the front end would see. The steps follow the order a real device needs: core,
 * account, server address, registration, heartbeat. Each stage checks what the commands answer
 * before the next one is reached, so the order of the calls is part of the test.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/session/account_link/account_link.h"
#include "core/session/core_session.h"
#include "desktop/commands/command_context.h"
#include "testing/account_server.h"
#include "testing/account_shell.h"
#include "testing/eventually.h"

namespace qv::desktop {
namespace detail_presence_commands_net_test {

// Asks through the command, as the page does; `at` throws if the member is missing, so a changed
// answer fails the test instead of reading as false.
bool live(qv::testing::AccountShell& s) {
  return nlohmann::json::parse(s.call("server_link_status").json).at("server_live").get<bool>();
}

// The page keeps a registered device's heartbeat on: its first beat makes the
// link live; before the core and before an account the start is refused.
TEST(PresenceCommandsNet, TheHeartbeatStartedFromThePageMakesTheLinkLive) {
  auto started = qv::testing::TestAccountServer::start();
  ASSERT_TRUE(started.has_value()) << started.error();
  auto server = std::move(*started);
  qv::testing::AccountShell s;
  // Both commands need a core, so before new_core even stopping is refused.
  for (const char* name : {"start_presence_heartbeat", "stop_presence_heartbeat"}) {
    auto a = s.call(name);
    EXPECT_FALSE(a.ok) << name;
    EXPECT_EQ(nlohmann::json::parse(a.json).value("message", ""), "core not initialised (call new_core first)") << name;
  }
  ASSERT_EQ(s.call("new_core").json, "null");
  // With a core but no account the two differ: starting fails, stopping answers null.
  EXPECT_FALSE(s.call("start_presence_heartbeat").ok) << "no account";
  EXPECT_EQ(s.call("stop_presence_heartbeat").json, "null");

  ASSERT_EQ(s.call("create_account", R"({"displayName":"Anna"})").json, "null");
  auto core = current_core(s.shell());
  ASSERT_TRUE(core.has_value());
  (*core)->signal_url_slot().with([&](auto& u) { u = server->base_url(); });
  auto registered = accounts::register_device_on_server(**core);
  ASSERT_TRUE(registered.has_value()) << registered.error().text;
  // Registration alone does not make the link live, so the change seen below comes from the
  // heartbeat.
  EXPECT_FALSE(live(s));
  ASSERT_EQ(s.call("start_presence_heartbeat").json, "null");
  // The start answers before the beat has reached the server, so the status is polled.
  EXPECT_TRUE(qv::testing::eventually([&] { return live(s); }));
  EXPECT_EQ(s.call("stop_presence_heartbeat").json, "null");
  // Stopping twice is harmless and gives the same answer.
  EXPECT_EQ(s.call("stop_presence_heartbeat").json, "null");
}

}  // namespace detail_presence_commands_net_test
}  // namespace qv::desktop
