// The social commands between two accounts, each a qv-invoke process of its
// own (the program's dispatcher, its own data folder and core), against the
// test account server over plain HTTP on loopback: a friend request by
// handle reaches the other process as an event and its acceptance tells
// both; a block and an unblock; files left for the friend wait as one batch
// asking consent and are fetched under a free name; a share link is made
// with its progress, listed and revoked.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "testing/account_server.h"
#include "testing/file_contents.h"
#include "testing/qv-invoke/invoke_process.h"
#include "testing/qv-peer/invoke_device.h"
#include "testing/temp_dir.h"

namespace qv::testing::peer_e2e {
namespace detail_peer_invoke_social_net_test {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int kEventWaitMs = 60'000;

// One account: its process and its download folder.
struct Side : InvokeDevice {
  fs::path downloads = home.path() / "downloads";
  std::string account;

  std::string message_of(const std::string& cmd, const json& args) {
    auto a = call(cmd, args);
    return a.contains("err") && a["err"].is_object() ? a["err"].value("message", "") : "answered " + a.dump();
  }
};

class PeerInvokeSocialNet : public ::testing::Test {
 protected:
  void SetUp() override {
    TestAccountServer::Options options;
    options.plain = true;
    auto started = TestAccountServer::start(options);
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
    open(anna, "Anna");
    open(bert, "Bert");
  }

  void open(Side& s, const char* name) {
    fs::create_directories(s.downloads);
    s.p.emplace(s.home.path());
    s.ok("new_core", {{"downloadDir", s.downloads.string()}});
    s.ok("create_account", {{"displayName", name}});
    s.ok("set_server_url", {{"url", server->signal_url()}});
    const json info = s.ok("register_with_server");
    ASSERT_TRUE(info.is_object()) << info;
    s.account = info.value("account_id", "");
    ASSERT_EQ(s.account.size(), 64u);
  }

  // Anna asks Bert by account id, Bert accepts.
  void befriend() {
    ASSERT_EQ(anna.ok("send_friend_request", {{"handleOrUsername", bert.account}}), bert.account);
    ASSERT_TRUE(bert.ok("respond_friend_request", {{"accountId", anna.account}, {"accept", true}}).is_null());
    ASSERT_TRUE(anna.ok("list_friends").is_array());
  }

  std::unique_ptr<TestAccountServer> server;
  Side anna;
  Side bert;
};

TEST_F(PeerInvokeSocialNet, ARequestByHandleReachesTheOtherProcessAndItsAcceptanceTellsBoth) {
  bert.ok("claim_username", {{"handle", "Bob"}});
  for (Side* s : {&anna, &bert}) {
    s->ok("register_friend_listener");
    s->ok("set_signal_server", {{"url", server->signal_url() + "/ws"}});
  }
  ASSERT_EQ(anna.ok("send_friend_request", {{"handleOrUsername", " @bob "}}), bert.account);
  auto asked = next_event_draining(*bert.p, *anna.p, "onFriendRequest", kEventWaitMs);
  ASSERT_TRUE(asked.has_value());
  EXPECT_EQ(*asked, json({{"from_account", anna.account}}));
  const json rows = bert.ok("list_friend_requests");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("from_account"), anna.account);

  ASSERT_TRUE(bert.ok("respond_friend_request", {{"accountId", anna.account}, {"accept", true}}).is_null());
  EXPECT_TRUE(next_event_draining(*bert.p, *anna.p, "onFriendsChanged", kEventWaitMs).has_value());
  EXPECT_TRUE(next_event_draining(*anna.p, *bert.p, "onFriendsChanged", kEventWaitMs).has_value());
  const json at_anna = anna.ok("list_friends");
  ASSERT_EQ(at_anna.size(), 1u);
  EXPECT_EQ(at_anna[0].at("account_id"), bert.account);
  EXPECT_EQ(at_anna[0].at("handle"), "bob");

  // A blocked account is no friend any more, and unblocking makes none.
  anna.ok("block_user", {{"accountId", bert.account}});
  EXPECT_EQ(anna.ok("list_friends"), json::array());
  anna.ok("unblock_user", {{"accountId", bert.account}});
  EXPECT_EQ(anna.ok("list_friends"), json::array());
}

TEST_F(PeerInvokeSocialNet, FilesLeftForTheFriendWaitAsOneBatchAndArriveUnderAFreeName) {
  befriend();
  TempDir files;
  const auto path = files.path() / "report.pdf";
  std::ofstream(path) << "the friend's copy";
  std::ofstream(bert.downloads / "report.pdf") << "old";
  const json meta = anna.ok("read_file_meta", {{"localPath", path.string()}, {"blockSize", 0}});
  ASSERT_TRUE(meta.is_object());
  const json entry = {{"fileId", meta.at("fileId")}, {"path", path.string()}};
  EXPECT_EQ(anna.message_of("send_to_friend_via_mailbox", {{"accountId", bert.account}, {"files", json::array()}, {"paths", json::array()}}),
            "no files in friend send");
  ASSERT_TRUE(anna.ok("send_to_friend_via_mailbox", {{"accountId", bert.account}, {"files", {meta}}, {"paths", {entry}}}).is_null());

  const json batches = bert.ok("list_mailbox_batches");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].at("from_account"), anna.account);
  EXPECT_EQ(batches[0].at("pending_consent"), true);
  ASSERT_EQ(batches[0].at("items").size(), 1u);
  const std::string item = batches[0].at("items")[0].at("item_id");
  EXPECT_EQ(bert.message_of("fetch_mailbox_item", {{"itemId", "../x"}}), "mailbox item not found: ../x");
  const json fetched = bert.ok("fetch_mailbox_item", {{"itemId", item}});
  EXPECT_EQ(fetched, json({{"saved_path", (bert.downloads / "report (2).pdf").string()},
                           {"filename", "report.pdf"},
                           {"group_id", nullptr},
                           {"group_name", nullptr}}));
  EXPECT_EQ(file_text(bert.downloads / "report (2).pdf"), "the friend's copy");
  EXPECT_EQ(file_text(bert.downloads / "report.pdf"), "old");
  EXPECT_EQ(bert.ok("list_mailbox"), json::array());
}

TEST_F(PeerInvokeSocialNet, AShareLinkIsMadeWithItsProgressListedAndRevoked) {
  TempDir files;
  const auto path = files.path() / "a.txt";
  std::ofstream(path) << "hello";
  const json made = anna.ok("share_create", {{"paths", {path.string()}}});
  ASSERT_TRUE(made.is_object());
  const std::string id = made.at("share_id");
  EXPECT_EQ(made.at("link"), server->base_url() + "/s/" + id);
  const auto progress = anna.p->events_read("onShareUploadProgress");
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ(progress.front().at("sent_bytes"), 0);
  EXPECT_EQ(progress.back().at("sent_bytes"), progress.back().at("total_bytes"));
  EXPECT_EQ(progress.back().at("total_bytes"), 21);

  json listed = anna.ok("share_list");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("names"), json({"a.txt"}));
  EXPECT_EQ(listed[0].at("revoked"), false);
  ASSERT_TRUE(anna.ok("share_revoke", {{"shareId", id}}).is_null());
  listed = anna.ok("share_list");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("revoked"), true);
}

}  // namespace detail_peer_invoke_social_net_test
}  // namespace qv::testing::peer_e2e
