// The social commands between two accounts, each a qv-invoke process of its
// own (the program's dispatcher, its own data folder and core), against the
// test account server over plain HTTP on loopback: a friend request by
// handle reaches the other process as an event and its acceptance tells
// both; a block and an unblock; labels stay with the process that set them;
// an access list is published and a refused one leaves the old; a group
// made in one process is read in the other, and a send to it leaves the
// friend's copy in his mailbox and passes a stranger over; files left for
// the friend wait as one batch asking consent and are fetched under a free
// name; a share link is made with its progress, listed and revoked.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string_view>
#include <vector>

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

  // The access list this process keeps for `friend_account` in its contact
  // store's file; null when there is none.
  json stored_acl(const std::string& friend_account) {
    for (const auto& e : fs::recursive_directory_iterator(home.path())) {
      if (e.path().filename() != "contacts.json") continue;
      const json store = json::parse(file_text(e.path()), nullptr, false);
      if (!store.is_object() || !store.contains("fields") || !store["fields"].contains("contact." + friend_account)) continue;
      const json& field = store["fields"]["contact." + friend_account];
      const json& value = field.at("value");
      return value.is_object() ? value.value("device_acl", json()) : json();
    }
    return nullptr;
  }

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

  // Anna asks Bert (or `other`) by account id, who accepts.
  void befriend() { befriend(bert); }
  void befriend(Side& other) {
    ASSERT_EQ(anna.ok("send_friend_request", {{"handleOrUsername", other.account}}), other.account);
    ASSERT_TRUE(other.ok("respond_friend_request", {{"accountId", anna.account}, {"accept", true}}).is_null());
    ASSERT_TRUE(anna.ok("list_friends").is_array());
  }

  std::string repeat(std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  }

  std::unique_ptr<TestAccountServer> server;
  Side anna;
  Side bert;
};

// Each label in turn, set in Anna's process: what is kept is cleaned, a
// refused one leaves the last accepted, and Bert's process never sees it.
TEST_F(PeerInvokeSocialNet, ALabelIsKeptCleanedByTheProcessThatSetItAndARefusedOneLeavesTheLast) {
  befriend();
  const std::string clef = "\xF0\x9D\x84\x9E";  // four bytes, one character
  struct Case {
    json args;
    std::string refusal;  // empty when accepted
    json local_name;
    json local_avatar;
  };
  const Case cases[] = {
      {{{"nickname", "  Bertie \u202E"}, {"avatarPreset", "fox-2"}}, "", "Bertie", "fox-2"},
      {{{"nickname", "\u202E\u2066\u200F"}, {"avatarPreset", nullptr}}, "", nullptr, nullptr},
      {{{"nickname", repeat(clef, 64)}, {"avatarPreset", "owl"}}, "", repeat(clef, 64), "owl"},
      {{{"nickname", repeat(clef, 65)}}, "invalid friend label: nickname longer than 64 characters", repeat(clef, 64), "owl"},
      {{{"nickname", "B"}, {"avatarPreset", "Fox"}},
       "invalid friend label: avatar preset must be 1-32 chars of [a-z0-9-]", repeat(clef, 64), "owl"},
      {{{"nickname", "B"}, {"avatarPreset", ""}}, "", "B", nullptr},
  };
  for (const auto& k : cases) {
    json args = k.args;
    args["accountId"] = bert.account;
    SCOPED_TRACE(args.dump());
    if (k.refusal.empty()) EXPECT_TRUE(anna.ok("set_friend_label", args).is_null());
    else EXPECT_EQ(anna.message_of("set_friend_label", args), k.refusal);
    const json rows = anna.ok("friends_snapshot");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].at("local_name"), k.local_name);
    EXPECT_EQ(rows[0].at("local_avatar"), k.local_avatar);
  }
  const json at_bert = bert.ok("friends_snapshot");
  ASSERT_EQ(at_bert.size(), 1u);
  EXPECT_EQ(at_bert[0].at("local_name"), nullptr);
}

// Anna lets Bert reach the device Bert's process names; the server's refusal
// of another list leaves the published one in place.
TEST_F(PeerInvokeSocialNet, AnAccessListIsPublishedAndARefusedOneLeavesTheOld) {
  befriend();
  const std::string device = bert.text("get_device_id");
  ASSERT_EQ(device.size(), 64u);
  ASSERT_TRUE(anna.ok("set_friend_device_acl", {{"accountId", bert.account}, {"deviceIds", {device}}}).is_null());
  EXPECT_EQ(anna.ok("get_friend_device_acl", {{"accountId", bert.account}}), json({device}));
  EXPECT_EQ(anna.stored_acl(bert.account), json({device}));
  ASSERT_TRUE(server->inject({{"method", "PUT"}, {"path", "/api/v1/friends/" + bert.account + "/device-acl"},
                              {"status", 500}, {"body", {{"error", "boom"}}}}).has_value());
  EXPECT_NE(anna.message_of("set_friend_device_acl", {{"accountId", bert.account}, {"deviceIds", {std::string(64, 'b')}}})
                .rfind("answered", 0),
            0u);
  EXPECT_EQ(anna.ok("get_friend_device_acl", {{"accountId", bert.account}}), json({device}));
  EXPECT_EQ(anna.stored_acl(bert.account), json({device}));
}

// A group naming Bert twice and Cara: Bert's process reads it with Bert
// once; once Anna has blocked Cara, a send to it leaves Bert's copy in his
// mailbox under the group, passes Cara over, and its record shows both.
TEST_F(PeerInvokeSocialNet, AGroupSendLeavesTheFriendsCopyInHisMailboxAndPassesAStrangerOver) {
  Side cara;
  open(cara, "Cara");
  befriend();
  befriend(cara);
  const json group_id = anna.ok("create_group", {{"name", "Trip"}, {"memberAccountIds", {bert.account, bert.account, cara.account}}});
  ASSERT_TRUE(group_id.is_string());
  anna.ok("block_user", {{"accountId", cara.account}});
  const json at_bert = bert.ok("refresh_groups");
  ASSERT_EQ(at_bert.size(), 1u);
  EXPECT_EQ(at_bert[0].at("group_id"), group_id);
  EXPECT_EQ(at_bert[0].at("name"), "Trip");
  const auto members = at_bert[0].at("member_account_ids").get<std::vector<std::string>>();
  EXPECT_EQ(std::ranges::count(members, bert.account), 1);

  TempDir files;
  const auto path = files.path() / "route.gpx";
  std::ofstream(path) << "the group's copy";
  const json meta = anna.ok("read_file_meta", {{"localPath", path.string()}, {"blockSize", 0}});
  ASSERT_TRUE(meta.is_object());
  const json entry = {{"fileId", meta.at("fileId")}, {"path", path.string()}};
  const json sent = anna.ok("send_to_group", {{"groupId", group_id}, {"files", {meta}}, {"paths", {entry}}});
  ASSERT_TRUE(sent.is_object()) << sent;
  std::map<std::string, std::string> lanes;
  for (const auto& o : sent.at("outcomes")) lanes[o.at("account_id")] = o.at("lane");
  EXPECT_EQ(lanes, (std::map<std::string, std::string>{{bert.account, "mailbox"}, {cara.account, "skipped"}}));

  const json records = anna.ok("list_group_sends");
  ASSERT_EQ(records.size(), 1u);
  std::map<std::string, std::string> phases;
  for (const auto& m : records[0].at("members")) phases[m.at("account_id")] = m.at("phase");
  EXPECT_EQ(phases, (std::map<std::string, std::string>{{bert.account, "queued"}, {cara.account, "skipped"}}));

  const json batches = bert.ok("list_mailbox_batches");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].at("group_id"), group_id);
  const json fetched = bert.ok("fetch_mailbox_item", {{"itemId", batches[0].at("items")[0].at("item_id")}});
  EXPECT_EQ(fetched.value("group_name", json()), "Trip");
  EXPECT_EQ(file_text(bert.downloads / "route.gpx"), "the group's copy");
  EXPECT_EQ(cara.ok("list_mailbox_batches"), json::array());
}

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
