// The account commands of the program's own dispatcher, run by qv-invoke
// processes against the test account server over plain HTTP on loopback:
// the registration answers the link as the Profile page reads it, and a user
// name claimed by another process on the same data folder shows in the next
// run's link.
#include <gtest/gtest.h>

#include <algorithm>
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

// The test account server over plain HTTP and one data home for the hosts.
class PeerInvokeAccountNet : public ::testing::Test {
 protected:
  void SetUp() override {
    TestAccountServer::Options options;
    options.plain = true;
    auto started = TestAccountServer::start(options);
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
    url_args = json{{"url", server->signal_url()}}.dump();
  }

  std::unique_ptr<TestAccountServer> server;
  TempDir home;
  const fs::path data = home.path() / "com.quorvane.app";
  std::string url_args;
};

TEST_F(PeerInvokeAccountNet, RegisteringAnswersTheLinkAndAClaimedNameShowsInTheNextRun) {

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

// The error of call `id` among `lines`, or null.
json err_of(const std::vector<std::string>& lines, int id) {
  for (const auto& line : lines) {
    auto j = json::parse(line, nullptr, false);
    if (j.is_object() && j.value("id", -1) == id) return j.contains("err") ? j["err"] : json();
  }
  return json();
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::ranges::sort(out);
  return out;
}

const json kNoAccount = json::parse(R"({"state":"NoAccount"})");

// The account's lifecycle commands as the page sends them, each run through
// the program's dispatcher in a qv-invoke process: creation answers an
// unfinished account and refuses a second one; a fresh account is discarded
// without the server; signing out with no server still wipes and says so.
TEST_F(PeerInvokeAccountNet, CreateDiscardAndSignOutWithoutAServer) {
  InvokeProcess p(home.path());
  ASSERT_TRUE(ok_of(p.call(1, "new_core"), 1).is_null());
  ASSERT_TRUE(err_of(p.call(2, "create_account", R"({"displayName":"Anna"})"), 2).is_null());
  EXPECT_EQ(ok_of(p.call(3, "account_state"), 3), json::parse(R"({"state":"Unfinished","email":null})"));
  const json twice = err_of(p.call(4, "create_account", R"({"displayName":"Anna"})"), 4);
  EXPECT_EQ(twice.value("code", ""), "AccountExists") << twice;

  ASSERT_TRUE(err_of(p.call(5, "discard_unclaimed_account"), 5).is_null());
  EXPECT_EQ(ok_of(p.call(6, "account_state"), 6), kNoAccount);

  ASSERT_TRUE(err_of(p.call(7, "create_account", R"({"displayName":"Bea"})"), 7).is_null());
  const std::string self = ok_of(p.call(8, "get_device_id"), 8).get<std::string>();
  EXPECT_EQ(ok_of(p.call(9, "sign_out_everywhere"), 9),
            (json{{"revoked", json::array()},
                  {"not_revoked", {self}},
                  {"detail", "invalid argument: no signal server configured; call set_signal_server"}}));
  EXPECT_EQ(ok_of(p.call(10, "account_state"), 10), kNoAccount);
  EXPECT_EQ(err_of(p.call(11, "sign_out_everywhere"), 11).value("code", ""), "NoAccount");
}

// Against the test server: an account with a proven address is not
// discardable; deletion asks for the code sent to it, a wrong code leaves
// every file, the right one answers the receipt and wipes the folder; the
// server no longer knows the account. A wipe ends another account here.
TEST_F(PeerInvokeAccountNet, AClaimedAccountIsDeletedByCodeAndAnotherWiped) {
  const std::string email = "anna@example.test";

  std::string account;
  {
    InvokeProcess p(home.path());
    p.call(1, "new_core");
    p.call(2, "create_account", R"({"displayName":"Anna"})");
    p.call(3, "set_server_url", url_args);
    account = ok_of(p.call(4, "register_with_server"), 4).value("account_id", "");
    ASSERT_EQ(account.size(), 64u);
  }
  const std::vector<std::string> server_args{"--server", server->signal_url()};
  ASSERT_TRUE(run_peer_verb("account", data.string(), {"handle-otp", email}, server_args).ok);
  ASSERT_TRUE(run_peer_verb("account", data.string(), {"verify-handle", email, server->otp_of(email)}, server_args).ok);

  InvokeProcess p(home.path());
  p.call(1, "new_core");
  p.call(2, "set_server_url", url_args);
  const json kept = err_of(p.call(3, "discard_unclaimed_account"), 3);
  EXPECT_EQ(kept.value("code", ""), "InvalidArgument") << kept;
  EXPECT_EQ(kept.value("message", ""), "account is not discardable: a claimed email") << kept;
  EXPECT_EQ(ok_of(p.call(4, "account_state"), 4), json::parse(R"({"state":"Finished"})"));

  ASSERT_TRUE(err_of(p.call(5, "request_delete_account_otp", json{{"email", email}}.dump()), 5).is_null());
  const std::string code = server->otp_of(email);
  const auto before = files_in(data);
  const json wrong = err_of(p.call(6, "delete_account", json{{"code", code == "000000" ? "000001" : "000000"}}.dump()), 6);
  EXPECT_TRUE(wrong.is_object()) << wrong;
  EXPECT_EQ(files_in(data), before);
  EXPECT_EQ(ok_of(p.call(7, "account_state"), 7), json::parse(R"({"state":"Finished"})"));

  ASSERT_TRUE(err_of(p.call(8, "request_delete_account_otp", json{{"email", email}}.dump()), 8).is_null());
  const json receipt = ok_of(p.call(9, "delete_account", json{{"code", server->otp_of(email)}}.dump()), 9);
  ASSERT_TRUE(receipt.is_object()) << receipt;
  EXPECT_TRUE(receipt["receipt_id"].is_string());
  EXPECT_TRUE(receipt["deleted_at"].is_number_integer());
  EXPECT_TRUE(receipt["tables_purged"].is_array());
  EXPECT_FALSE(fs::exists(data / "server_link.json"));
  EXPECT_EQ(ok_of(p.call(10, "account_state"), 10), kNoAccount);
  EXPECT_FALSE(server->get_json("/_test/accounts/" + account).has_value());

  ASSERT_TRUE(err_of(p.call(11, "create_account", R"({"displayName":"Cleo"})"), 11).is_null());
  ASSERT_TRUE(err_of(p.call(12, "wipe_account"), 12).is_null());
  EXPECT_EQ(ok_of(p.call(13, "account_state"), 13), kNoAccount);
}

}  // namespace detail_peer_invoke_account_net_test
}  // namespace qv::testing::peer_e2e
