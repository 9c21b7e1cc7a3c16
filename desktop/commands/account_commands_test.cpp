#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/session/core_session.h"
#include "core/session/lifecycle/foreground_revalidate.h"
#include "core/session/server_signal/signal_session.h"
#include "core/wires/server_signal/server_api_credentials.h"
#include "desktop/commands/command_context.h"
#include "testing/account_shell.h"
#include "testing/log_capture.h"

namespace qv::desktop {
namespace detail_account_commands_test {

using Json = nlohmann::json;

constexpr const char* kNotInitialised = "core not initialised (call new_core first)";

std::string message_of(const qv::testing::CommandAnswer& a) {
  if (a.ok) return "(answered " + a.json + ")";
  return Json::parse(a.json).value("message", "");
}

TEST(AccountCommands, EveryCommandBeforeNewCoreAsksForTheCore) {
  qv::testing::AccountShell s;
  const std::pair<const char*, const char*> calls[] = {
      {"register_with_server", "{}"},
      {"server_link_status", "{}"},
      {"revoke_device_on_server", R"({"deviceId":"d"})"},
      {"sync_now", "{}"},
      {"set_signal_server", R"({"url":"wss://h"})"},
      {"set_server_url", R"({"url":"https://h"})"},
      {"clear_signal_server", "{}"},
  };
  for (const auto& [name, args] : calls) {
    auto a = s.call(name, args);
    EXPECT_TRUE(a.dispatched) << name;
    EXPECT_EQ(message_of(a), kNotInitialised) << name;
  }
}

// With no server_link.json every member has its empty form, in the page's order.
TEST(AccountCommands, TheLinkStatusOfADeviceNeverRegistered) {
  qv::testing::AccountShell s;
  ASSERT_EQ(s.call("new_core").json, "null");
  EXPECT_EQ(s.call("server_link_status").json,
            R"({"registered":false,"account_id":"","handles":[],"username":"","last_server_contact_secs":0,)"
            R"("last_friend_reconcile_secs":0,"revoked":false,"avatar":null,"primary":null,"server_live":false})");
}

TEST(AccountCommands, TheServerUrlNeedsAWebSocketScheme) {
  struct Case {
    const char* url;
    bool accepted;
  };
  const Case cases[] = {{"ws://", true}, {"wss://h", true}, {"ws://10.0.0.1:80", true}, {"wss:/", false},
                        {"WSS://h", false}, {"https://h", false}, {"http://127.0.0.1", false}};
  qv::testing::AccountShell s;
  ASSERT_EQ(s.call("new_core").json, "null");
  auto core = current_core(s.shell());
  ASSERT_TRUE(core.has_value());
  const auto stored = [&] { return (*core)->signal_url_slot().with([](const auto& u) { return u; }); };
  for (const auto& c : cases) {
    ASSERT_EQ(s.call("clear_signal_server").json, "null");
    auto a = s.call("set_server_url", Json{{"url", c.url}}.dump());
    EXPECT_EQ(a.ok, c.accepted) << c.url;
    if (c.accepted) {
      EXPECT_EQ(stored(), std::optional<std::string>(c.url));
    } else {
      EXPECT_EQ(Json::parse(a.json).value("code", ""), "InvalidArgument") << c.url;
      EXPECT_EQ(message_of(a), "server url must start with ws:// or wss://") << c.url;
      EXPECT_EQ(stored(), std::nullopt) << c.url;
    }
  }
  ASSERT_EQ(s.call("clear_signal_server").json, "null");  // with none set
  EXPECT_EQ(stored(), std::nullopt);
}

// A foreground kick that found no server is replayed by the first address
// set, and only by the first.
TEST(AccountCommands, ADeferredKickIsReplayedOnceByTheNextServerUrl) {
  qv::testing::AccountShell s;
  ASSERT_EQ(s.call("new_core").json, "null");
  ASSERT_EQ(s.call("create_account", R"({"displayName":"Anna"})").json, "null");
  auto& revalidator = session::foreground_revalidator();
  revalidator.set_ws_kick_hook(nullptr);
  revalidator.kick_signal_ws();
  ASSERT_TRUE(revalidator.ws_kick_deferred());

  qv::testing::LogCapture logs;
  // "ws://" names no host: the kicked connect fails at once, without a dial.
  ASSERT_EQ(s.call("set_server_url", R"({"url":"ws://"})").json, "null");
  ASSERT_EQ(s.call("set_server_url", R"({"url":"ws://"})").json, "null");
  EXPECT_EQ(logs.count("replaying the deferred WS kick (server now configured)"), 1u);
  EXPECT_FALSE(revalidator.ws_kick_deferred());
  // The kick's thread holds the session until its connect has failed.
  const auto failed = [&] {
    for (const auto& e : logs.events())
      if (e.message.starts_with("WS kick: connect failed")) return true;
    return false;
  };
  for (int i = 0; i < 2000 && !failed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(failed());
}

// Setting an address rebuilds the client of this device's relay
// credentials at once; clearing it empties the slot.
TEST(AccountCommands, TheServerAddressCarriesTheRelayCredentialClient) {
  qv::testing::AccountShell s;
  ASSERT_EQ(s.call("new_core").json, "null");
  ASSERT_EQ(s.call("create_account", R"({"displayName":"Anna"})").json, "null");
  auto core = current_core(s.shell());
  ASSERT_TRUE(core.has_value());
  auto& slot = (*core)->signal_state().relay_credentials;
  EXPECT_FALSE(slot.get().has_value());
  ASSERT_EQ(s.call("set_server_url", R"({"url":"wss://relay.example:8443/ws"})").json, "null");
  auto binding = slot.get();
  ASSERT_TRUE(binding.has_value());
  auto creds = std::dynamic_pointer_cast<wires::ServerApiCredentials>(binding->minter);
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->api_base_url(), "https://relay.example:8443");
  ASSERT_EQ(s.call("clear_signal_server").json, "null");
  EXPECT_FALSE(slot.get().has_value());
}

TEST(AccountCommands, ThisDevicesOwnIdIsNotRemoved) {
  qv::testing::AccountShell s;
  ASSERT_EQ(s.call("new_core").json, "null");
  ASSERT_EQ(s.call("create_account", R"({"displayName":"Anna"})").json, "null");
  const std::string self = Json::parse(s.call("get_device_id").json).get<std::string>();
  EXPECT_EQ(message_of(s.call("remove_device", Json{{"deviceId", self}}.dump())),
            "cannot remove self (use wipe_account)");
}

}  // namespace detail_account_commands_test
}  // namespace qv::desktop
