// Two accounts, each a qv-peer process of its own, against the test account
// server over plain HTTP on loopback: a user name claimed and resolved, a
// friendship the server made reaching both contact stores, and unfriend,
// block and unblock leaving the entries they must, with a refusal by the
// server changing nothing here.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "testing/account_server.h"
#include "testing/file_contents.h"
#include "testing/qv-peer/peer_verb_answer.h"
#include "testing/temp_dir.h"

namespace qv::testing::peer_e2e {
namespace detail_peer_friends_net_test {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test gets a fixture of its own, hence a new server and a new home folder: names,
// friendships and labels do not carry over from one test to the next.
class PeerFriendsNet : public ::testing::Test {
 protected:
  void SetUp() override {
    TestAccountServer::Options options;
    options.plain = true;
    auto s = TestAccountServer::start(options);
    ASSERT_TRUE(s.has_value()) << s.error();
    server = std::move(*s);
    alice_id = make_account(alice, "Alice");
    bob_id = make_account(bob, "Bob");
    // make_account returns a string, so it cannot use ASSERT itself and reports failure as an
    // empty id. A fatal failure here keeps the test body from running.
    ASSERT_FALSE(alice_id.empty());
    ASSERT_FALSE(bob_id.empty());
  }

  // Each call starts a separate run of the program, so what one verb leaves for the next is in the
  // data folder or on the server.
  VerbAnswer run(const char* group, const fs::path& dir, std::vector<std::string> verb) {
    return run_peer_verb(group, dir.string(), verb, {"--server", server->signal_url()});
  }
  VerbAnswer friends(const fs::path& dir, std::vector<std::string> verb) { return run("friends", dir, std::move(verb)); }

  // The account must be created in the folder before it can be registered; the id comes from the
  // answer to register.
  std::string make_account(const fs::path& dir, const std::string& name) {
    if (!run("account", dir, {"create", name}).ok) return {};
    auto registered = run("account", dir, {"register"});
    if (!registered.ok) return {};
    return registered.value.value("account_id", "");
  }

  // The stored field of `account` in `dir`'s contacts.json.
  static json contact_in(const fs::path& dir, const std::string& account) {
    // With exceptions off, text that does not parse gives a discarded value, which is not an
    // object. That and a missing contact both return null, so a test can compare with nullptr to
    // say there is no entry.
    const auto doc = json::parse(file_text(dir / "contacts.json"), nullptr, false);
    if (!doc.is_object() || !doc["fields"].contains("contact." + account)) return nullptr;
    return doc["fields"]["contact." + account];
  }

  std::unique_ptr<TestAccountServer> server;
  TempDir home;
  // Initialised from home, so home must stay declared above these.
  fs::path alice = home / "alice", bob = home / "bob";
  std::string alice_id, bob_id;
};

TEST_F(PeerFriendsNet, AClaimedNameResolvesAndAServerFriendshipReachesBothStores) {
  ASSERT_TRUE(friends(bob, {"claim", "BobX"}).ok);
  ASSERT_TRUE(friends(alice, {"claim", "alice"}).ok);
  // Claimed as BobX and looked up as bobx: resolving does not depend on the case the name was
  // claimed in.
  EXPECT_EQ(friends(alice, {"resolve", "bobx"}).value, bob_id);

  // The friendship is made on the server alone; each side's folder learns of it only at its own
  // refresh.
  ASSERT_TRUE(server->post_json("/_test/friends", {{"a", alice_id}, {"b", bob_id}}).has_value());
  const auto alice_rows = friends(alice, {"refresh"});
  ASSERT_TRUE(alice_rows.ok) << alice_rows.value;
  // Whole rows are compared, so an extra or missing member fails too; the order of members in an
  // object does not matter.
  EXPECT_EQ(alice_rows.value, json::parse(R"([{"account_id":")" + bob_id +
                                          R"(","handle":"bobx","online":false,"auto_accept":false}])"));
  EXPECT_EQ(friends(alice, {"snapshot"}).value, alice_rows.value);
  const auto rows = friends(bob, {"refresh"});
  ASSERT_TRUE(rows.ok) << rows.value;
  EXPECT_EQ(rows.value, json::parse(R"([{"account_id":")" + alice_id +
                                    R"(","handle":"alice","online":false,"auto_accept":false}])"));

  const auto doc = json::parse(file_text(alice / "contacts.json"));
  EXPECT_EQ(doc["owner_account"], alice_id);
  ASSERT_EQ(doc["fields"].size(), 1u);
  const auto& field = doc["fields"]["contact." + bob_id];
  std::vector<std::string> members;
  for (const auto& [k, v] : field.items()) members.push_back(k);
  // nlohmann::json iterates an object in sorted key order, so this list has to be alphabetical.
  EXPECT_EQ(members, (std::vector<std::string>{"rev", "ts", "value", "writer"}));
  EXPECT_EQ(field["value"]["level"], "friend");
}

TEST_F(PeerFriendsNet, UnfriendBlockAndUnblockLeaveTheirEntriesAndARefusalChangesNothing) {
  ASSERT_TRUE(server->post_json("/_test/friends", {{"a", alice_id}, {"b", bob_id}}).has_value());
  ASSERT_TRUE(friends(alice, {"refresh"}).ok);
  // Kept as the reference for what unfriend must preserve: the key, the creation time and the
  // revision it counts up from.
  const json pinned = contact_in(alice, bob_id);
  ASSERT_EQ(pinned["value"]["level"], "friend");

  // The server refuses: the file stays as it was, byte for byte.
  const std::string before = file_text(alice / "contacts.json");
  // The successful unfriend further down sends the same DELETE, so the test relies on this answer
  // being used up by the first one.
  ASSERT_TRUE(server->inject({{"method", "DELETE"}, {"path", "/api/v1/friends/" + bob_id}, {"status", 503},
                              {"body", {{"error", "unavailable"}, {"message", "down"}}}}).has_value());
  EXPECT_FALSE(friends(alice, {"unfriend", bob_id}).ok);
  EXPECT_EQ(file_text(alice / "contacts.json"), before);

  ASSERT_TRUE(friends(alice, {"unfriend", bob_id}).ok);
  // Unfriending does not erase the entry. It stays at level removed with its key and creation
  // time, loses its handle, and its revision goes up by exactly one.
  json gone = contact_in(alice, bob_id);
  EXPECT_EQ(gone["value"]["level"], "removed");
  EXPECT_EQ(gone["value"]["pubkey"], pinned["value"]["pubkey"]);
  EXPECT_EQ(gone["value"]["created_at"], pinned["value"]["created_at"]);
  EXPECT_EQ(gone["value"]["handle"], "");
  EXPECT_EQ(gone["rev"], pinned["rev"].get<int>() + 1);
  // The removed entry is still in the file but is no longer listed as a friend.
  EXPECT_EQ(friends(alice, {"snapshot"}).value, json::array());

  // A block of a removed contact starts afresh, without a key.
  ASSERT_TRUE(friends(alice, {"block", bob_id}).ok);
  const json blocked = contact_in(alice, bob_id);
  EXPECT_EQ(blocked["value"]["level"], "blocked");
  EXPECT_EQ(blocked["value"]["pubkey"], std::string(43, 'A') + "=");
  // And an unblock of a keyless block leaves no entry at all.
  ASSERT_TRUE(friends(alice, {"unblock", bob_id}).ok);
  // Null means the whole entry is gone, unlike after unfriend, which leaves a removed one.
  EXPECT_EQ(contact_in(alice, bob_id), nullptr);
}

TEST_F(PeerFriendsNet, LabelsAutoAcceptAndTheAccessListOfAFriend) {
  // Run before the friendship exists, so the label must be refused with a message naming the
  // account.
  auto not_friend = friends(alice, {"label", bob_id, "Bobby"});
  EXPECT_FALSE(not_friend.ok);
  EXPECT_EQ(not_friend.value.value("message", ""), "account " + bob_id + " is not a friend");

  ASSERT_TRUE(server->post_json("/_test/friends", {{"a", alice_id}, {"b", bob_id}}).has_value());
  ASSERT_TRUE(friends(alice, {"refresh"}).ok);
  ASSERT_TRUE(friends(alice, {"label", bob_id, "Bobby", "cat"}).ok);
  EXPECT_EQ(json::parse(file_text(alice / "friend_labels.json"))["labels"][bob_id],
            json::parse(R"({"nickname":"Bobby","avatar_preset":"cat"})"));
  ASSERT_TRUE(friends(alice, {"label", bob_id, "\xE2\x80\xAE"}).ok);  // only a bidirectional mark
  // Nothing usable is left of the nickname and no preset was given, so the entry goes altogether,
  // the earlier cat preset with it: a label call replaces both values.
  EXPECT_FALSE(json::parse(file_text(alice / "friend_labels.json"))["labels"].contains(bob_id));

  ASSERT_TRUE(friends(alice, {"auto-accept", bob_id, "on"}).ok);
  // The fallback is false, so a row without the member fails the check as well.
  EXPECT_EQ(friends(alice, {"snapshot"}).value.at(0).value("auto_accept", false), true);

  std::vector<std::string> acl{"acl", bob_id};
  // Distinct ids of 64 hex digits, padded with zeros: the first ends in 1, the last, for 300, in
  // 12c.
  for (int i = 0; i < 300; ++i) acl.push_back(fmt::format("{:064x}", i + 1));
  auto held = friends(alice, acl);
  ASSERT_TRUE(held.ok) << held.value;
  EXPECT_EQ(held.value.size(), 300u);
  // The answer above lists all 300 ids the server holds, while the entry in the local contact
  // store is cut to 256. The two sizes are meant to differ.
  EXPECT_EQ(contact_in(alice, bob_id)["value"]["device_acl"].size(), 256u);
}

}  // namespace detail_peer_friends_net_test
}  // namespace qv::testing::peer_e2e
