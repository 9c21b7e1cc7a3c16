#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/session/account_link/account_link.h"
#include "core/session/account_link/account_sync.h"
#include "core/session/core_session.h"
#include "desktop/commands/command_context.h"
#include "testing/account_server.h"
#include "testing/account_shell.h"

namespace qv::desktop {
namespace detail_account_lifecycle_commands_net_test {

// A device whose account was created through the page and registered on the
// test account server.
class AccountLifecycleCommandsNet : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = qv::testing::TestAccountServer::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
    ASSERT_EQ(s.call("new_core").json, "null");
    ASSERT_EQ(s.call("create_account", R"({"displayName":"Anna"})").json, "null");
    auto c = current_core(s.shell());
    ASSERT_TRUE(c.has_value());
    core = std::move(*c);
    core->signal_url_slot().with([&](auto& u) { u = server->base_url(); });
    auto registered = accounts::register_device_on_server(*core);
    ASSERT_TRUE(registered.has_value()) << registered.error().text;
    self = nlohmann::json::parse(s.call("get_device_id").json).get<std::string>();
  }

  std::unique_ptr<qv::testing::TestAccountServer> server;
  qv::testing::AccountShell s;
  std::shared_ptr<session::CoreSession> core;
  std::string self;
};

// The account page's device list: one row, this device's, in the page's member order.
TEST_F(AccountLifecycleCommandsNet, TheServerRosterListsThisRegisteredDevice) {
  auto rows = s.call("get_server_roster");
  ASSERT_TRUE(rows.ok) << rows.json;
  EXPECT_EQ(rows.json,
            R"([{"deviceId":")" + self + R"(","name":"Anna","deviceType":"desktop","revoked":false,"isSelf":true}])");
}

// A rename reaches the account's other devices through the next sync pass
// with the name as given; only the certificate holds it cut to 63 bytes.
TEST_F(AccountLifecycleCommandsNet, TheSyncPassPublishesThisDevicesNewNameWhole) {
  const std::string seventy(70, 'n');
  ASSERT_EQ(s.call("set_device_display_name", R"({"deviceId":")" + self + R"(","name":")" + seventy + "\"}").json, "null");
  auto pass = accounts::run_account_sync(*core);
  ASSERT_TRUE(pass.has_value()) << pass.error().text;
  const std::string key = "device." + self + ".display_name";
  EXPECT_TRUE(pass->pushed.contains(key));
  auto held = server->get_json("/_test/accounts/" + core->identity().current_account_id()->text());
  ASSERT_TRUE(held.has_value());
  std::optional<nlohmann::json> field;
  for (const auto& f : held->at("fields"))
    if (f.at("field") == key) field = f;
  ASSERT_TRUE(field.has_value());
  EXPECT_EQ(field->at("value"), seventy);
  EXPECT_EQ(field->at("writer"), self);
  EXPECT_EQ(nlohmann::json::parse(s.call("get_self_cert").json).at("name"), std::string(63, 'n'));
}

// The page's registration: AccountInfo in its member order, registered, with
// no avatar or primary handle yet, and not live before a presence ping.
TEST_F(AccountLifecycleCommandsNet, RegisteringAnswersTheLinkAsThePageReadsIt) {
  auto info = s.call("register_with_server");
  ASSERT_TRUE(info.ok) << info.json;
  const std::string account = core->identity().current_account_id()->text();
  const auto status = nlohmann::json::parse(s.call("server_link_status").json);
  const std::string contact = std::to_string(status.at("last_server_contact_secs").get<std::int64_t>());
  EXPECT_NE(contact, "0");
  EXPECT_EQ(info.json, R"({"registered":true,"account_id":")" + account +
                           R"(","handles":[],"username":"","last_server_contact_secs":)" + contact +
                           R"(,"last_friend_reconcile_secs":0,"revoked":false,"avatar":null,"primary":null,)"
                           R"("server_live":false})");
  EXPECT_EQ(s.call("sync_now").json, "null");
}

// The page's address claim: the code is asked for, the address is named on
// the unfinished account's Welcome, a wrong code is refused with its catalogue
// code and proves nothing, the mailed one answers the link with the address.
TEST_F(AccountLifecycleCommandsNet, AnAddressIsClaimedAndProvedByItsMailedCode) {
  const std::string email = "a@example.test";
  ASSERT_EQ(s.call("request_handle_otp", R"({"email":")" + email + "\"}").json, "null");
  EXPECT_EQ(s.call("account_state").json, R"({"state":"Unfinished","email":"a@example.test"})");

  const std::string code = server->otp_of(email);
  const std::string wrong = code == "000000" ? "000001" : "000000";
  auto bad = s.call("verify_handle_otp", R"({"email":")" + email + R"(","code":")" + wrong + "\"}");
  ASSERT_FALSE(bad.ok) << bad.json;
  const auto refusal = nlohmann::json::parse(bad.json);
  EXPECT_EQ(refusal.at("errorCode"), "E-5C05") << bad.json;
  EXPECT_EQ(s.call("account_state").json, R"({"state":"Unfinished","email":"a@example.test"})");

  auto info = s.call("verify_handle_otp", R"({"email":")" + email + R"(","code":")" + code + "\"}");
  ASSERT_TRUE(info.ok) << info.json;
  const auto link = nlohmann::json::parse(info.json);
  EXPECT_EQ(link.at("handles"), nlohmann::json::array({email}));
  EXPECT_EQ(link.at("registered"), true);
  EXPECT_EQ(s.call("account_state").json, R"({"state":"Finished"})");
  // An address argument is required.
  EXPECT_FALSE(s.call("verify_handle_otp", R"({"code":")" + code + "\"}").ok);
}

}  // namespace detail_account_lifecycle_commands_net_test
}  // namespace qv::desktop
