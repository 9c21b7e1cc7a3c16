// The group send commands between two accounts, each a desktop shell of its
// own, against the test account server: Anna sends to a group with her
// friend Bert, who is offline and so is served through the mailbox; the
// send's record lists him with his phase, and his device fetches the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/session/account_link/account_link.h"
#include "core/session/core_session.h"
#include "core/session/download_dir.h"
#include "desktop/commands/command_context.h"
#include "testing/account_server.h"
#include "testing/account_shell.h"
#include "testing/eventually.h"
#include "testing/file_contents.h"
#include "testing/temp_dir.h"

namespace qv::desktop {
namespace detail_group_send_commands_net_test {

using nlohmann::json;

class GroupSendCommandsNet : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = qv::testing::TestAccountServer::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
    for (auto* who : {&anna, &bert}) {
      ASSERT_EQ(who->shell.call("new_core").json, "null");
      ASSERT_EQ(who->shell.call("create_account", json{{"displayName", "someone"}}.dump()).json, "null");
      auto core = current_core(who->shell.shell());
      ASSERT_TRUE(core.has_value());
      (*core)->signal_url_slot().with([&](auto& u) { u = server->base_url(); });
      auto registered = accounts::register_device_on_server(**core);
      ASSERT_TRUE(registered.has_value()) << registered.error().text;
      who->id = (*core)->identity().current_account_id()->text();
    }
    ASSERT_EQ(anna.shell.call("send_friend_request", json{{"handleOrUsername", bert.id}}.dump()).json,
              json(bert.id).dump());
    ASSERT_EQ(bert.shell.call("respond_friend_request", json{{"accountId", anna.id}, {"accept", true}}.dump()).json,
              "null");
    ASSERT_TRUE(anna.shell.call("list_friends").ok);
  }

  struct Person {
    qv::testing::AccountShell shell;
    std::string id;
  };
  std::unique_ptr<qv::testing::TestAccountServer> server;
  Person anna, bert;
};

TEST_F(GroupSendCommandsNet, AFileToTheGroupWaitsInTheFriendsMailboxAndItsRecordFollowsHim) {
  auto made = anna.shell.call("create_group", json{{"name", "Trip"}, {"memberAccountIds", {bert.id}}}.dump());
  ASSERT_TRUE(made.ok) << made.json;
  const std::string group = json::parse(made.json).get<std::string>();
  qv::testing::TempDir files, downloads;
  const auto path = files.path() / "route.gpx";
  std::ofstream(path) << "the group's copy";
  auto described = anna.shell.call("read_file_meta", json{{"localPath", path}, {"blockSize", 0}}.dump());
  ASSERT_TRUE(described.ok) << described.json;
  const json meta = json::parse(described.json);
  const std::string id = meta.at("fileId");
  const json entry = {{"fileId", id}, {"path", path}};

  // Refused before anything is sent, in the order of the checks.
  qv::testing::AccountShell no_core;
  auto without_core = no_core.call("send_to_group", json{{"groupId", group}, {"files", json::array()}, {"paths", {entry}}}.dump());
  EXPECT_EQ(json::parse(without_core.json).at("message"), "core not initialised (call new_core first)");
  const struct {
    json files;
    json paths;
    std::string message;
  } refused[] = {
      {json::array(), json::array({entry}), "no files in group send"},
      {json::array({meta}), json::array({entry, {{"fileId", "00"}, {"path", "x"}}}), "unknown file_id: 00"},
      {json::array({meta}), json::array(), "no local file path set for file " + id},
  };
  for (const auto& r : refused) {
    auto a = anna.shell.call("send_to_group", json{{"groupId", group}, {"files", r.files}, {"paths", r.paths}}.dump());
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(json::parse(a.json).at("message"), r.message) << r.files.dump() << r.paths.dump();
  }
  auto unknown = anna.shell.call("send_to_group", json{{"groupId", "0123"}, {"files", {meta}}, {"paths", {entry}}}.dump());
  EXPECT_EQ(json::parse(unknown.json).at("message"), "group 0123 not found");
  EXPECT_EQ(anna.shell.call("list_group_sends").json, "[]");

  ASSERT_TRUE(anna.shell.call("register_transfer_offer_listener").ok);
  auto sent = anna.shell.call("send_to_group", json{{"groupId", group}, {"files", {meta}}, {"paths", {entry}}}.dump());
  ASSERT_TRUE(sent.ok) << sent.json;
  const json outcome = json::parse(sent.json);
  ASSERT_EQ(outcome.at("outcomes").size(), 1u);  // Anna herself is never served
  const std::string ref = outcome.at("outcomes")[0].at("detail");
  EXPECT_EQ(sent.json, R"({"group_id":")" + group + R"(","outcomes":[{"account_id":")" + bert.id +
                           R"(","lane":"mailbox","detail":")" + ref + R"("}]})");
  EXPECT_TRUE(ref.starts_with("g:" + group + ":")) << ref;

  auto app = std::dynamic_pointer_cast<qv::testing::RecordingAppHandle>(anna.shell.shell().app());
  ASSERT_TRUE(qv::testing::eventually([&] {
    const auto events = app->events();
    return std::ranges::count(events, std::pair<std::string, std::string>{"onGroupSendsChanged",
                                                                         R"({"group_id":")" + group + "\"}"}) == 1;
  }));

  const auto listed = anna.shell.call("list_group_sends");
  ASSERT_TRUE(listed.ok) << listed.json;
  const json rows = json::parse(listed.json);
  ASSERT_EQ(rows.size(), 1u);
  const json& row = rows[0];
  EXPECT_EQ(row.at("group_id"), group);
  EXPECT_EQ(row.at("file_names"), json::array({"route.gpx"}));
  EXPECT_EQ(row.at("total_bytes"), 16);
  ASSERT_EQ(row.at("members").size(), 1u);
  const json& m = row.at("members")[0];
  EXPECT_EQ(m.at("account_id"), bert.id);
  EXPECT_EQ(m.at("lane"), "mailbox");
  EXPECT_EQ(m.at("phase"), "queued");
  EXPECT_EQ(m.at("ref_id"), ref);
  EXPECT_EQ(m.at("can_retry"), false);
  EXPECT_EQ(m.at("detail"), "");
  EXPECT_EQ(bert.shell.call("list_group_sends").json, "[]");

  auto batches = json::parse(bert.shell.call("list_mailbox_batches").json);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].at("batch_ref"), ref);
  EXPECT_EQ(batches[0].at("group_id"), group);
  auto at_bert = current_core(bert.shell.shell());
  ASSERT_TRUE(at_bert.has_value());
  ASSERT_TRUE(session::session_set_download_dir(**at_bert, downloads.path()).has_value());
  auto fetched = bert.shell.call("fetch_mailbox_item",
                                 json{{"itemId", batches[0].at("items")[0].at("item_id")}}.dump());
  ASSERT_TRUE(fetched.ok) << fetched.json;
  EXPECT_EQ(qv::testing::file_text(downloads.path() / "route.gpx"), "the group's copy");
}

}  // namespace detail_group_send_commands_net_test
}  // namespace qv::desktop
