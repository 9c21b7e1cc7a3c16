// qv-peer's account verbs as separate processes against the test account
// server on loopback: an account made on one device and registered, its
// e-mail proven by code, a second device revoked by the first, and the ends
// of an account (discard, deletion).
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "testing/account_server.h"
#include "testing/child_process.h"
#include "testing/file_contents.h"
#include "testing/qv-peer/peer_e2e_support.h"
#include "testing/qv-peer/peer_resume_checks.h"
#include "testing/qv-peer/peer_verb_answer.h"
#include "testing/source_tree.h"
#include "testing/temp_dir.h"

namespace qv::testing::peer_e2e {
namespace detail_peer_account_net_test {

namespace fs = std::filesystem;

using Answer = VerbAnswer;

// Each test gets its own server and empty home. Each account() call is a process of its own, so
// what one step leaves for the next has to be in the data folder or on the server.
class PeerAccountNet : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = TestAccountServer::start();
    // A fatal failure in SetUp keeps the test body from running, so the tests can use `server`
    // without a check.
    ASSERT_TRUE(s.has_value()) << s.error();
    server = std::move(*s);
  }

  // Adds the server's URL and certificate to every verb, even those expected to work without the
  // server, so that a stray request would show up in requests().
  Answer account(const fs::path& dir, std::vector<std::string> verb) {
    return run_peer_verb("account", dir.string(), verb,
                         {"--server", server->base_url(), "--ca", server->ca_file().string()});
  }
  std::string otp_of(std::string_view handle) const { return server->otp_of(handle); }
  std::vector<std::string> requests() const { return server->request_lines(); }

  std::unique_ptr<TestAccountServer> server;
  TempDir home;
  // Built from `home`, so they must stay declared after it: members are initialised in the order
  // of declaration.
  fs::path a = home / "a", b = home / "b";
};

// Follows one account from Unfinished without an address, through Unfinished with an unproven one,
// to Finished. The state is read by a new process each time, so it must have been saved.
TEST_F(PeerAccountNet, CreateRegisterAndProveAnAddress) {
  ASSERT_TRUE(account(a, {"create", "Anna"}).ok);
  EXPECT_EQ(account(a, {"state"}).value, nlohmann::json::parse(R"({"state":"Unfinished","email":null})"));
  auto registered = account(a, {"register"});
  ASSERT_TRUE(registered.ok) << registered.value;
  EXPECT_EQ(registered.value["registered"], true);
  const std::string acct = registered.value["account_id"];
  const auto log = requests();
  ASSERT_GE(log.size(), 2u);
  // Being first in the log also shows that the create and state calls before it sent no request.
  EXPECT_EQ(log[0], "POST /api/v1/accounts");
  EXPECT_EQ(log[1], "POST /api/v1/accounts/" + acct + "/devices");

  ASSERT_TRUE(account(a, {"handle-otp", "a@example.test"}).ok);
  EXPECT_EQ(account(a, {"state"}).value,
            nlohmann::json::parse(R"({"state":"Unfinished","email":"a@example.test"})"));
  const std::string code = otp_of("a@example.test");
  // Picks a code that is sure to be wrong: 000000 for a real code such as 482913, and 000001 if
  // the real one happens to be 000000.
  auto wrong = account(a, {"verify-handle", "a@example.test", code == "000000" ? "000001" : "000000"});
  ASSERT_FALSE(wrong.ok);
  EXPECT_TRUE(wrong.value["message"].get<std::string>().starts_with("otp bad code: ")) << wrong.value;
  EXPECT_EQ(wrong.value["errorCode"], "E-5C05");
  // The same code is still accepted after one wrong try.
  auto proven = account(a, {"verify-handle", "a@example.test", code});
  ASSERT_TRUE(proven.ok) << proven.value;
  EXPECT_EQ(proven.value["handles"], nlohmann::json::parse(R"(["a@example.test"])"));
  EXPECT_EQ(account(a, {"state"}).value, nlohmann::json::parse(R"({"state":"Finished"})"));
  EXPECT_FALSE(fs::exists(a / "account_unfinished"));

  // With a proven address the account can no longer be dropped by discard, which the last test
  // does with a fresh one.
  auto discard = account(a, {"discard"});
  ASSERT_FALSE(discard.ok);
  EXPECT_EQ(discard.value["code"], "InvalidArgument");
  EXPECT_EQ(discard.value["message"], "account is not discardable: a claimed email");
}

// Device B is not told of its revocation directly. It finds out at its next request, which fails,
// prints the event and leaves the folder without an account.
TEST_F(PeerAccountNet, ARevokedDeviceParksAndWipes) {
  ASSERT_TRUE(make_two_devices(sibling_program("qv-peer"), a, b));
  ASSERT_TRUE(account(a, {"register"}).ok);
  auto joined = account(b, {"register"});
  ASSERT_TRUE(joined.ok) << joined.value;
  auto roster = account(a, {"roster"});
  ASSERT_TRUE(roster.ok) << roster.value;
  ASSERT_EQ(roster.value["devices"].size(), 2u);
  const std::int64_t before = roster.value["roster_version"];
  // The device registered second is B.
  const std::string b_id = roster.value["devices"][1];
  ASSERT_TRUE(account(a, {"revoke", b_id}).ok);
  auto after = account(a, {"roster"});
  // Only growth is required, not a step of exactly one.
  EXPECT_GT(after.value["roster_version"].get<std::int64_t>(), before);
  EXPECT_EQ(after.value["revoked"], nlohmann::json::array({b_id}));

  auto refused = account(b, {"roster"});
  ASSERT_FALSE(refused.ok);
  EXPECT_TRUE(refused.value["message"].get<std::string>().starts_with("device revoked: ")) << refused.value;
  // Has to be fatal, since the next line indexes the first event.
  ASSERT_EQ(refused.events.size(), 1u);
  EXPECT_EQ(refused.events[0]["event"], "onAccountRevoked");
  EXPECT_EQ(account(b, {"state"}).value, nlohmann::json::parse(R"({"state":"NoAccount"})"));
}

// Ends two accounts in two ways: one never registered, dropped locally, and one registered with a
// proven address, deleted on the server with a mailed code.
TEST_F(PeerAccountNet, TheEndsOfAnAccount) {
  ASSERT_TRUE(account(a, {"create", "Anna"}).ok);
  ASSERT_TRUE(account(a, {"discard"}).ok);
  EXPECT_TRUE(requests().empty());  // a fresh account is dropped without the server
  EXPECT_EQ(account(a, {"state"}).value, nlohmann::json::parse(R"({"state":"NoAccount"})"));

  ASSERT_TRUE(account(b, {"create", "Bea"}).ok);
  // Kept now because the lookup at the end needs the id, and by then the device has no account to
  // ask.
  const std::string acct = account(b, {"register"}).value["account_id"];
  ASSERT_TRUE(account(b, {"handle-otp", "b@example.test"}).ok);
  ASSERT_TRUE(account(b, {"verify-handle", "b@example.test", otp_of("b@example.test")}).ok);
  ASSERT_TRUE(account(b, {"delete-otp", "b@example.test"}).ok);
  const std::string code = otp_of("b@example.test");
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(b)) files.push_back(e.path().filename().string());
  ASSERT_FALSE(account(b, {"delete", code == "000000" ? "000001" : "000000"}).ok);
  std::vector<std::string> still;
  for (const auto& e : fs::directory_iterator(b)) still.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so both lists are sorted before they are compared.
  // They hold names only; changed contents would not be noticed.
  std::ranges::sort(files);
  std::ranges::sort(still);
  EXPECT_EQ(still, files);  // a wrong code leaves every file

  // Asks for a fresh code after the failed try and reads it anew, rather than reusing the earlier
  // one.
  ASSERT_TRUE(account(b, {"delete-otp", "b@example.test"}).ok);
  auto deleted = account(b, {"delete", otp_of("b@example.test")});
  ASSERT_TRUE(deleted.ok) << deleted.value;
  EXPECT_TRUE(deleted.value.contains("receipt_id"));
  EXPECT_TRUE(deleted.value.contains("deleted_at"));
  EXPECT_TRUE(deleted.value.contains("tables_purged"));
  EXPECT_FALSE(fs::exists(b / "server_link.json"));
  EXPECT_EQ(account(b, {"state"}).value, nlohmann::json::parse(R"({"state":"NoAccount"})"));
  // Asks the server itself, so the deletion is proven there as well as in the local folder.
  auto gone = server->get_json("/_test/accounts/" + acct);
  EXPECT_FALSE(gone.has_value());
}

}  // namespace detail_peer_account_net_test
}  // namespace qv::testing::peer_e2e
