// The account commands of the program's own dispatcher, run by qv-invoke
// processes against the test account server over plain HTTP on loopback:
// the registration answers the link as the Profile page reads it, and a user
// name claimed by another process on the same data folder shows in the next
// run's link.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "testing/account_server.h"
#include "testing/qv-invoke/invoke_process.h"
#include "testing/qv-peer/peer_verb_answer.h"
#include "testing/temp_dir.h"

namespace qv::testing::peer_e2e {
namespace detail_peer_invoke_account_net_test {

namespace fs = std::filesystem;
using nlohmann::json;

// The answer of call `id` among `lines`: its "ok" value, or null.
json ok_of(const std::vector<std::string>& lines, int id) {
  for (const auto& line : lines) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_object() && j.value("id", -1) == id) return j.contains("ok") ? j["ok"] : json();
  }
  return json();
}

// The members of call `id`'s answer in the order the line gives them.
std::vector<std::string> member_order(const std::vector<std::string>& lines, int id) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    auto j = nlohmann::ordered_json::parse(line, nullptr, false);
    if (!j.is_object() || j.value("id", -1) != id || !j.contains("ok")) continue;
    for (const auto& [k, v] : j["ok"].items()) out.push_back(k);
  }
  return out;
}

const std::vector<std::string> kAccountInfoMembers = {
    "registered", "account_id", "handles", "username", "last_server_contact_secs", "last_friend_reconcile_secs",
    "revoked",    "avatar",     "primary", "server_live"};

TEST(PeerInvokeAccountNet, RegisteringAnswersTheLinkAndAClaimedNameShowsInTheNextRun) {
  TestAccountServer::Options options;
  options.plain = true;
  auto started = TestAccountServer::start(options);
  ASSERT_TRUE(started.has_value()) << started.error();
  auto server = std::move(*started);
  TempDir home;
  const fs::path data = home.path() / "com.quorvane.app";
  const std::string url_args = json{{"url", server->signal_url()}}.dump();

  std::string account;
  {
    InvokeProcess p(home.path());
    ASSERT_TRUE(ok_of(p.call(1, "new_core"), 1).is_null());
    p.call(2, "create_account", R"({"displayName":"Anna"})");
    p.call(3, "set_server_url", url_args);
    const auto registered = p.call(4, "register_with_server");
    const json info = ok_of(registered, 4);
    ASSERT_TRUE(info.is_object()) << info;
    EXPECT_EQ(member_order(registered, 4), kAccountInfoMembers);
    EXPECT_EQ(info["registered"], true);
    EXPECT_TRUE(info["avatar"].is_null());
    EXPECT_TRUE(info["primary"].is_null());
    EXPECT_EQ(info["server_live"], false);
    EXPECT_EQ(info["username"], "");
    account = info.value("account_id", "");
    ASSERT_EQ(account.size(), 64u);
  }
  ASSERT_TRUE(run_peer_verb("friends", data.string(), {"claim", "AnnaX"}, {"--server", server->signal_url()}).ok);

  InvokeProcess again(home.path());
  again.call(1, "new_core");
  again.call(2, "set_server_url", url_args);
  const auto status = again.call(3, "server_link_status");
  const json info = ok_of(status, 3);
  ASSERT_TRUE(info.is_object()) << info;
  EXPECT_EQ(member_order(status, 3), kAccountInfoMembers);
  EXPECT_EQ(info["account_id"], account);
  EXPECT_EQ(info["registered"], true);
  EXPECT_EQ(info["username"], "annax");
}

}  // namespace detail_peer_invoke_account_net_test
}  // namespace qv::testing::peer_e2e
