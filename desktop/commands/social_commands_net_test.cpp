// The friend, group and share-link commands between two accounts, each a
// desktop shell of its own, against the test account server.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "core/session/account_link/account_link.h"
#include "core/session/account_link/account_sync.h"
#include "core/services/friends/contact_store.h"
#include "core/session/core_session.h"
#include "core/domain/crypto/x25519.h"
#include "core/services/mailbox/mailbox_keys.h"
#include "core/services/mailbox/mailbox_upload.h"
#include "core/session/download_dir.h"
#include "core/session/mailbox/mailbox_session.h"
#include "core/session/session_facade.h"
#include "core/session/transfer_history.h"
#include "core/session/server_signal/signal_session.h"
#include "core/transfer/mailbox/mailbox_envelope.h"
#include "desktop/commands/command_context.h"
#include "testing/account_server.h"
#include "testing/account_shell.h"
#include "testing/eventually.h"
#include "testing/file_contents.h"
#include "testing/temp_dir.h"

namespace qv::desktop {
namespace detail_social_commands_net_test {

using nlohmann::json;

// Gives each test a fresh server and two registered accounts that are not yet friends. Neither
// shell has a signalling connection at first: a test that waits for pushes calls connect, and one
// that needs a friendship calls befriend.
class SocialCommandsNet : public ::testing::Test {
 protected:
  // A failed ASSERT inside `open` returns from `open` alone, but it still counts as a fatal
  // failure of SetUp, so the test body is not run.
  void SetUp() override {
    auto started = qv::testing::TestAccountServer::start();
    ASSERT_TRUE(started.has_value()) << started.error();
    server = std::move(*started);
    open(anna, "Anna", anna_id);
    open(bert, "Bert", bert_id);
  }

  // The order matters: the account needs a core, and registering needs both the account and the
  // server address in the slot. The address is written directly, which opens no connection.
  // `account` is filled last and stays empty if a step before it fails.
  void open(qv::testing::AccountShell& s, const char* name, std::string& account) {
    ASSERT_EQ(s.call("new_core").json, "null");
    ASSERT_EQ(s.call("create_account", json{{"displayName", name}}.dump()).json, "null");
    auto core = current_core(s.shell());
    ASSERT_TRUE(core.has_value());
    (*core)->signal_url_slot().with([&](auto& u) { u = server->base_url(); });
    auto registered = accounts::register_device_on_server(**core);
    ASSERT_TRUE(registered.has_value()) << registered.error().text;
    account = (*core)->identity().current_account_id()->text();
  }

  // Pushes from the server need the signalling connection.
  void connect(qv::testing::AccountShell& s) {
    auto core = current_core(s.shell());
    ASSERT_TRUE(core.has_value());
    auto set = session::core_set_signal_server(**core, "wss://127.0.0.1:" + std::to_string(server->port()) + "/ws");
    ASSERT_TRUE(set.has_value()) << set.error().text;
  }

  // Null if the shell's app handle is not a recording one. The callers use the result without a
  // check, so they depend on AccountShell supplying that type.
  static std::shared_ptr<qv::testing::RecordingAppHandle> app_of(qv::testing::AccountShell& s) {
    return std::dynamic_pointer_cast<qv::testing::RecordingAppHandle>(s.shell().app());
  }
  // Counts over everything recorded so far. Nothing resets the record between steps, so a test
  // compares running totals, such as 1 after a block and 2 after the unblock that follows.
  static int count_of(qv::testing::AccountShell& s, std::string_view name) {
    const auto events = app_of(s)->events();
    return static_cast<int>(std::ranges::count_if(events, [&](const auto& e) { return e.first == name; }));
  }

  // The access list the local contact keeps for `account`.
  static std::vector<std::string> local_acl(qv::testing::AccountShell& s, const std::string& account) {
    // Reads the contact store directly, past the commands and the server. No core, no such contact
    // and an empty list all give an empty vector, so a check against it means something when a
    // non-empty list is expected.
    auto core = current_core(s.shell());
    if (!core) return {};
    return (*core)->friends().contacts.with([&](const friends::ContactStore& store) {
      auto c = friends::synced_contact_of(store.fields, account);
      return c ? c->device_acl : std::vector<std::string>{};
    });
  }

  // Anna asks Bert by account id, Bert accepts.
  void befriend() {
    // The answer is the account id as a JSON string, so the expected text is made with
    // json(...).dump(), which adds the quotes.
    ASSERT_EQ(anna.call("send_friend_request", json{{"handleOrUsername", bert_id}}.dump()).json, json(bert_id).dump());
    ASSERT_EQ(bert.call("respond_friend_request", json{{"accountId", anna_id}, {"accept", true}}.dump()).json, "null");
    // Anna has no signalling connection here to hear of the acceptance, so she asks for the list
    // herself before a test relies on the friendship.
    ASSERT_TRUE(anna.call("list_friends").ok);
  }

  // Declared before the shells and so destroyed after them: members go in reverse order, and the
  // server is still there while the shells shut down.
  std::unique_ptr<qv::testing::TestAccountServer> server;
  qv::testing::AccountShell anna;
  qv::testing::AccountShell bert;
  std::string anna_id;
  std::string bert_id;
};

// " @bob " names Bert's handle (one leading "@" is dropped, white space trimmed); the request and its acceptance reach both
// fronts as events, and the rows carry the nulls of a friend with no label.
TEST_F(SocialCommandsNet, ARequestByHandleReachesTheAddresseeAndItsAcceptanceTellsBoth) {
  // Claimed as "Bob" but looked up as "bob" below, and Anna's friend row shows "bob" too, so the
  // handle is expected in lower case.
  ASSERT_EQ(bert.call("claim_username", R"({"handle":"Bob"})").json, "null");
  ASSERT_EQ(anna.call("register_friend_listener").json, "null");
  ASSERT_EQ(bert.call("register_friend_listener").json, "null");
  ASSERT_EQ(bert.call("register_friend_listener").json, "null");  // replaces, never doubles
  // Both listeners are in place before either side connects, so no push can arrive with nobody to
  // record it.
  connect(anna);
  connect(bert);

  ASSERT_EQ(anna.call("resolve_user", R"({"handle":"bob"})").json, json(bert_id).dump());
  ASSERT_EQ(anna.call("send_friend_request", R"({"handleOrUsername":" @bob "})").json, json(bert_id).dump());
  // The request comes as a push at some later moment, hence the polling. The events are copied
  // after the wait, when the one looked for is known to be there.
  EXPECT_TRUE(qv::testing::eventually([&] { return count_of(bert, "onFriendRequest") == 1; }));
  const auto events = app_of(bert)->events();
  auto request = std::ranges::find_if(events, [](const auto& e) { return e.first == "onFriendRequest"; });
  ASSERT_NE(request, events.end());
  // Compared as exact text. The raw literal stops at its closing parenthesis and quote, leaving
  // {"from_account":" for the id to follow, and the last piece closes the string and the object.
  EXPECT_EQ(request->second, R"({"from_account":")" + anna_id + "\"}");

  auto rows = json::parse(bert.call("list_friend_requests").json);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("from_account"), anna_id);
  // Anna never claimed a handle, so hers is an empty string and not null.
  EXPECT_EQ(rows[0].at("from_handle"), "");
  EXPECT_GT(rows[0].at("created_at").get<std::uint64_t>(), 0u);
  // The sender's own list stays empty: a request is listed for its addressee.
  EXPECT_EQ(json::parse(anna.call("list_friend_requests").json), json::array());

  // The string "yes" is refused and not read as true. The request survives the refusal, since the
  // proper answer on the next line still finds it.
  EXPECT_FALSE(bert.call("respond_friend_request", json{{"accountId", anna_id}, {"accept", "yes"}}.dump()).ok);
  ASSERT_EQ(bert.call("respond_friend_request", json{{"accountId", anna_id}, {"accept", true}}.dump()).json, "null");
  // Bert's event is already recorded when his call returns, so it is counted at once and exactly.
  // Anna's has to come through the server, so it is waited for, and more than one is accepted.
  EXPECT_EQ(count_of(bert, "onFriendsChanged"), 1);
  EXPECT_TRUE(qv::testing::eventually([&] { return count_of(anna, "onFriendsChanged") >= 1; }));

  auto listed = json::parse(bert.call("friends_snapshot").json);
  ASSERT_EQ(listed.size(), 1u);
  // Whether Anna shows as online is left out, so the exact comparison below does not depend on
  // presence.
  listed[0].erase("online");
  EXPECT_EQ(listed[0].dump(), json::parse(R"({"account_id":")" + anna_id +
                                          R"(","auto_accept":false,"handle":"","local_avatar":null,"local_name":null,"reset_at":null})")
                                  .dump());
  // nlohmann's json sorts keys when it parses, so the comparison above cannot see the order of the
  // fields. The raw text is searched for that: local_name has to come before local_avatar, the
  // reverse of sorted order.
  const auto raw = bert.call("friends_snapshot").json;
  EXPECT_LT(raw.find("\"account_id\""), raw.find("\"handle\""));
  EXPECT_LT(raw.find("\"auto_accept\""), raw.find("\"reset_at\""));
  EXPECT_LT(raw.find("\"local_name\""), raw.find("\"local_avatar\""));
  auto at_anna = json::parse(anna.call("list_friends").json);
  ASSERT_EQ(at_anna.size(), 1u);
  EXPECT_EQ(at_anna[0].at("account_id"), bert_id);
  EXPECT_EQ(at_anna[0].at("handle"), "bob");
}

// An `n` of zero or less gives an empty string.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// Each label in turn; a refused one keeps what was there before.
TEST_F(SocialCommandsNet, TheLabelTableKeepsTheLastAcceptedLabel) {
  befriend();
  const std::string clef = "\xF0\x9D\x84\x9E";  // four bytes, one character
  struct Case {
    json args;
    std::string answer;  // "null" or the refusal's message
    json local_name;
    json local_avatar;
  };
  // The longest preset accepted. The case that adds one more "a" has 33 characters and is refused.
  const std::string preset32(32, 'a');
  // The cases run in order on one friend, so each row's expectation builds on the rows before. "
  // Bertie " loses its spaces and its direction mark; a blank nickname, or one of direction marks
  // alone, clears the label, and so does leaving a field out, which is how "fox-2" goes in the
  // second row. 64 clefs pass although they take 256 bytes, so characters are counted; 65 are
  // refused, and the three refused rows all repeat the 64 clefs.
  const Case cases[] = {
      {{{"nickname", "  Bertie \u202E"}, {"avatarPreset", "fox-2"}}, "null", "Bertie", "fox-2"},
      {{{"nickname", "  "}}, "null", nullptr, nullptr},
      {{{"nickname", "\u202E\u2066\u200F"}, {"avatarPreset", nullptr}}, "null", nullptr, nullptr},
      {{{"nickname", repeat(clef, 64)}}, "null", repeat(clef, 64), nullptr},
      {{{"nickname", repeat(clef, 65)}},
       "invalid friend label: nickname longer than 64 characters", repeat(clef, 64), nullptr},
      {{{"avatarPreset", "Fox"}},
       "invalid friend label: avatar preset must be 1-32 chars of [a-z0-9-]", repeat(clef, 64),
       nullptr},
      {{{"avatarPreset", preset32 + "a"}},
       "invalid friend label: avatar preset must be 1-32 chars of [a-z0-9-]", repeat(clef, 64),
       nullptr},
      {{{"avatarPreset", preset32}}, "null", nullptr, preset32},
      {{{"nickname", "B"}, {"avatarPreset", ""}}, "null", "B", nullptr},
  };
  for (const auto& k : cases) {
    json args = k.args;
    // The friend's id is added here, so the table holds nothing but label fields.
    args["accountId"] = bert_id;
    auto answer = anna.call("set_friend_label", args.dump());
    if (k.answer == "null") EXPECT_EQ(answer.json, "null") << args.dump();
    else EXPECT_EQ(json::parse(answer.json).at("message"), k.answer) << args.dump();
    // Read back after refused calls as well as accepted ones. This is what shows that a refusal
    // changed neither field.
    auto row = json::parse(anna.call("friends_snapshot").json).at(0);
    EXPECT_EQ(row.at("local_name"), k.local_name) << args.dump();
    EXPECT_EQ(row.at("local_avatar"), k.local_avatar) << args.dump();
  }
  // An account nobody has befriended. The refusal repeats the id, so the expected message is built
  // from the same 64 characters.
  auto stranger = json::parse(anna.call("set_friend_label", json{{"accountId", std::string(64, 'c')}, {"nickname", "x"}}.dump()).json);
  EXPECT_EQ(stranger.at("message"), "account " + std::string(64, 'c') + " is not a friend");
}

// The access list goes to the server; a refusal there keeps the old one
// here; an id that is not one segment stays one segment in the path.
TEST_F(SocialCommandsNet, AnAccessListIsPublishedAndARefusedOneLeavesTheOld) {
  befriend();
  // dev_a is Bert's real device and dev_b a made-up id. They differ so that the old list and the
  // refused new one can be told apart.
  const std::string dev_a = json::parse(bert.call("get_device_id").json), dev_b(64, 'b');
  ASSERT_EQ(anna.call("set_friend_device_acl", json{{"accountId", bert_id}, {"deviceIds", {dev_a}}}.dump()).json, "null");
  EXPECT_EQ(anna.call("get_friend_device_acl", json{{"accountId", bert_id}}.dump()).json, json({dev_a}).dump());
  // Makes the server answer this PUT with status 500, so the next call fails on the server and not
  // on its arguments.
  ASSERT_TRUE(server->inject({{"method", "PUT"}, {"path", "/api/v1/friends/" + bert_id + "/device-acl"}, {"status", 500},
                              {"body", {{"error", "boom"}}}}).has_value());
  EXPECT_FALSE(anna.call("set_friend_device_acl", json{{"accountId", bert_id}, {"deviceIds", {dev_b}}}.dump()).ok);
  // The old list is checked twice: through the command, then in Anna's own contact store. Storing
  // the new list before the server had accepted it would show dev_b in the second check.
  EXPECT_EQ(anna.call("get_friend_device_acl", json{{"accountId", bert_id}}.dump()).json, json({dev_a}).dump());
  EXPECT_EQ(local_acl(anna, bert_id), std::vector<std::string>{dev_a});
  // A bare string is refused where a list of ids is expected.
  EXPECT_FALSE(anna.call("set_friend_device_acl", json{{"accountId", bert_id}, {"deviceIds", dev_a}}.dump()).ok);

  (void)anna.call("get_friend_device_acl", R"({"accountId":"../x"})");
  // The answer to the call above does not matter, just the request it sent. The slash in "../x"
  // must travel as %2F: sent raw, /friends/../x/device-acl would resolve to /x/device-acl, another
  // route altogether.
  const auto lines = server->request_lines();
  EXPECT_NE(std::ranges::find(lines, "GET /api/v1/friends/..%2Fx/device-acl"), lines.end());

  // Bert's device, with the X25519 key it published signed; no level heard.
  auto devices = json::parse(anna.call("list_friend_devices", json{{"accountId", bert_id}}.dump()).json);
  ASSERT_EQ(devices.size(), 1u) << devices.dump();
  // Comparing the whole row also fails on a field too many. Both sides are dumped from parsed
  // JSON, so the order of the fields plays no part.
  EXPECT_EQ(devices[0].dump(), json::parse(R"({"device_id":")" + dev_a +
                                           R"(","device_name":"Bert","device_type":"desktop","peer_needs_update":false})")
                                   .dump());

}

// Blocking ends the friendship and unblocking merely lifts the block, so Bert is still missing
// from the friends afterwards.
TEST_F(SocialCommandsNet, ABlockedAccountIsListedNowhereAndAnUnblockDoesNotMakeAFriend) {
  befriend();
  ASSERT_EQ(anna.call("register_friend_listener").json, "null");
  ASSERT_EQ(anna.call("block_user", json{{"accountId", bert_id}}.dump()).json, "null");
  // The listener was registered after befriend, so the count starts at 0. Anna is not connected,
  // and the event is expected as soon as her own call returns.
  EXPECT_EQ(count_of(anna, "onFriendsChanged"), 1);
  EXPECT_EQ(anna.call("friends_snapshot").json, "[]");
  EXPECT_EQ(anna.call("list_friends").json, "[]");
  ASSERT_EQ(anna.call("unblock_user", json{{"accountId", bert_id}}.dump()).json, "null");
  EXPECT_EQ(count_of(anna, "onFriendsChanged"), 2);
  EXPECT_EQ(anna.call("friends_snapshot").json, "[]");
}

// A group names a member twice; it is listed once, updated, and gone when deleted.
TEST_F(SocialCommandsNet, AGroupIsMadeListedAndDeleted) {
  befriend();
  EXPECT_EQ(anna.call("list_groups").json, "[]");
  // Bert is named twice on purpose; the count of his id further down must be 1.
  auto made = anna.call("create_group", json{{"name", "Trip"}, {"memberAccountIds", {bert_id, bert_id}}}.dump());
  ASSERT_TRUE(made.ok) << made.json;
  const std::string group = json::parse(made.json).get<std::string>();
  auto listed = json::parse(anna.call("list_groups").json);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("group_id"), group);
  EXPECT_EQ(listed[0].at("name"), "Trip");
  EXPECT_EQ(listed[0].at("owner"), anna_id);
  auto members = listed[0].at("member_account_ids").get<std::vector<std::string>>();
  EXPECT_EQ(std::ranges::count(members, bert_id), 1);
  EXPECT_EQ(json::parse(anna.call("refresh_groups").json).size(), 1u);
  // Bert's shell took no part in making the group, so finding it there shows that it reached the
  // server.
  EXPECT_EQ(json::parse(bert.call("refresh_groups").json).at(0).at("group_id"), group);

  // An unknown group is refused with a message that names the id asked for.
  EXPECT_EQ(json::parse(anna.call("update_group", json{{"groupId", "nope"}, {"name", "x"}, {"memberAccountIds", json::array()}}.dump()).json)
                .at("message"),
            "group nope not found");
  // Member ids have to be strings, so the number 1 makes the whole call fail.
  EXPECT_FALSE(anna.call("create_group", json{{"name", "x"}, {"memberAccountIds", {1}}}.dump()).ok);
  // An update carries the name and the full member list together; here just the name differs.
  ASSERT_EQ(anna.call("update_group", json{{"groupId", group}, {"name", "Trip 2"}, {"memberAccountIds", {bert_id}}}.dump()).json,
            "null");
  EXPECT_EQ(json::parse(anna.call("list_groups").json).at(0).at("name"), "Trip 2");
  ASSERT_EQ(anna.call("delete_group", json{{"groupId", group}}.dump()).json, "null");
  EXPECT_EQ(anna.call("list_groups").json, "[]");
  (void)anna.call("delete_group", R"({"groupId":"../x"})");
  (void)anna.call("leave_group", R"({"groupId":"a/b"})");
  // Read after the two calls with odd ids, whose answers are ignored because the requests are what
  // is checked.
  const auto lines = server->request_lines();
  EXPECT_NE(std::ranges::find(lines, "DELETE /api/v1/groups/..%2Fx"), lines.end());
  // Covers both calls: no request line may hold "/../" or "/a/b" unescaped. This checks
  // leave_group without spelling out its route.
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& l) { return l.find("/../") != std::string::npos ||
                                                                           l.find("/a/b") != std::string::npos; }),
            0);
}

// A share is made with its progress, listed newest first, and kept revoked.
TEST_F(SocialCommandsNet, ShareLinksAreMadeWithProgressListedAndRevoked) {
  qv::testing::TempDir files;
  const auto path = files.path() / "a.txt";
  // The stream is a temporary, closed at the end of the statement, so the five bytes are on disk
  // before the share reads them. A named stream could still be holding them in its buffer.
  std::ofstream(path) << "hello";
  EXPECT_EQ(json::parse(anna.call("share_create", R"({"paths":[]})").json).at("message"),
            "a share needs at least one file");
  // One entry over the limit of 64. All name the same file, so entries are counted and not
  // distinct files.
  std::vector<std::string> many(65, path.string());
  EXPECT_EQ(json::parse(anna.call("share_create", json{{"paths", many}}.dump()).json).at("message"),
            "a share carries at most 64 files, got 65");

  auto first = anna.call("share_create", json{{"paths", {path.string()}}}.dump());
  ASSERT_TRUE(first.ok) << first.json;
  // The same file again, to get a second share with an id of its own and an order to test.
  auto second = anna.call("share_create", json{{"paths", {path.string()}}}.dump());
  ASSERT_TRUE(second.ok) << second.json;
  const auto made = json::parse(first.json);
  const std::string id1 = made.at("share_id"), id2 = json::parse(second.json).at("share_id");
  EXPECT_EQ(made.at("link"), server->base_url() + "/s/" + id1);
  EXPECT_EQ(made.at("password").get<std::string>().size(), 8u);
  // Position 1 is right after the opening brace, so "link" is the first field written. Parsed JSON
  // would not keep that order.
  EXPECT_EQ(first.json.find("\"link\""), 1u);

  std::vector<json> progress;
  for (const auto& [name, payload] : app_of(anna)->events())
    if (name == "onShareUploadProgress") progress.push_back(json::parse(payload));
  // Two shares with at least a starting and a finishing report each make four. The calls ran one
  // after the other, so the first report belongs to id1, with nothing sent, and the last to id2,
  // with everything sent.
  ASSERT_GE(progress.size(), 4u);
  EXPECT_EQ(progress[0].at("share_id"), id1);
  EXPECT_EQ(progress[0].at("sent_bytes"), 0);
  EXPECT_EQ(progress.back().at("share_id"), id2);
  EXPECT_EQ(progress.back().at("sent_bytes"), progress.back().at("total_bytes"));

  auto listed = json::parse(anna.call("share_list").json);
  ASSERT_EQ(listed.size(), 2u);
  // Newest first, so the second share has index 0 and the first has index 1.
  EXPECT_EQ(listed[0].at("share_id"), id2);
  EXPECT_EQ(listed[1].at("share_id"), id1);
  // The list gives the file's bare name without the folder it came from, and a size of 5 for
  // "hello". The password is handed out when the share is made and is absent here.
  EXPECT_EQ(listed[1].at("names"), json({"a.txt"}));
  EXPECT_EQ(listed[1].at("sizes"), json({5}));
  EXPECT_FALSE(listed[1].contains("password"));

  ASSERT_EQ(anna.call("share_revoke", json{{"shareId", id1}}.dump()).json, "null");
  listed = json::parse(anna.call("share_list").json);
  // A revoked share keeps its place and is marked, so the list still has two rows and id1 is still
  // at index 1.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1].at("revoked"), true);
  EXPECT_EQ(listed[0].at("revoked"), false);
  // The call fails, yet its request went out with the id as one escaped segment, and the list
  // keeps both shares.
  EXPECT_FALSE(anna.call("share_revoke", R"({"shareId":"../x"})").ok);
  const auto lines = server->request_lines();
  EXPECT_NE(std::ranges::find(lines, "DELETE /api/share/..%2Fx"), lines.end());
  EXPECT_EQ(json::parse(anna.call("share_list").json).size(), 2u);
}

// Items from another account under one batch reference ask for consent; a
// decline consumes exactly the ids given; ids travel as one path segment.
TEST_F(SocialCommandsNet, MailboxItemsAreListedInBatchesAndADeclineConsumesThem) {
  EXPECT_EQ(bert.call("list_mailbox").json, "[]");
  EXPECT_EQ(bert.call("list_mailbox_batches").json, "[]");
  qv::testing::TempDir files;
  const auto path = files.path() / "report.pdf";
  std::ofstream(path) << "twelve bytes";
  auto core = current_core(anna.shell());
  ASSERT_TRUE(core.has_value());
  auto sender = session::open_mailbox_server(**core);
  ASSERT_TRUE(sender.has_value()) << sender.error().text;
  // A throwaway key and not Bert's. That is enough here, because the items are listed and declined
  // but never opened.
  const auto key = crypto::generate_x25519_keypair();
  // Uploads the file as Anna and returns the item id, or an empty string if the upload fails. The
  // checks are EXPECT because ASSERT needs a function that returns void.
  auto upload = [&](std::optional<mailbox::MailboxBatch> batch) {
    transfer::MailboxSource src;
    src.path = path;
    src.recipient = key.public_key;
    src.filename = "report.pdf";
    src.mime = "application/pdf";
    auto envelope = transfer::build_file_envelope(std::move(src));
    EXPECT_TRUE(envelope.has_value());
    auto id = mailbox::mailbox_upload(*sender, bert_id, "", *envelope, 3600, batch);
    EXPECT_TRUE(id.has_value());
    return id ? *id : std::string();
  };
  // The item without a batch goes in between the two of "r1", so grouping by neighbours would not
  // pass. Initialisers in one declaration run from left to right, which fixes the order the list
  // is checked in.
  const std::string first = upload(mailbox::MailboxBatch{"r1", 2}), single = upload(std::nullopt),
                    second = upload(mailbox::MailboxBatch{"r1", 2});

  auto items = json::parse(bert.call("list_mailbox").json);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].at("item_id"), first);
  EXPECT_EQ(items[0].at("from_account"), anna_id);
  auto batches = json::parse(bert.call("list_mailbox_batches").json);
  // Three items make two batches: the pair under "r1", and the single one.
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].at("batch_ref"), "r1");
  EXPECT_EQ(batches[0].at("items").size(), 2u);
  // The total comes from the 2 the sender announced with each upload; the line above counts what
  // has arrived.
  EXPECT_EQ(batches[0].at("batch_total"), 2);
  EXPECT_EQ(batches[0].at("pending_consent"), true);
  // An item sent without a batch forms one alone, with its item id as the reference.
  EXPECT_EQ(batches[1].at("batch_ref"), single);

  // Declining nothing succeeds without a single request, which is why the number of request lines
  // is taken before and compared after.
  const auto before = server->request_lines().size();
  ASSERT_EQ(bert.call("decline_mailbox_batch", R"({"itemIds":[]})").json, "null");
  EXPECT_EQ(server->request_lines().size(), before);
  ASSERT_EQ(bert.call("decline_mailbox_batch", json{{"itemIds", {first, second}}}.dump()).json, "null");
  items = json::parse(bert.call("list_mailbox").json);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at("item_id"), single);

  // Declining posts to an item's "complete" route, so the odd id has to appear there as one
  // escaped segment even though the call fails.
  EXPECT_FALSE(bert.call("decline_mailbox_batch", R"({"itemIds":["../x"]})").ok);
  const auto lines = server->request_lines();
  EXPECT_NE(std::ranges::find(lines, "POST /api/v1/mailbox/..%2Fx/complete"), lines.end());
  EXPECT_FALSE(bert.call("decline_mailbox_batch", R"({"itemIds":"x"})").ok);
}

// Items sealed to Bert's account: each placed under a free name beside what
// is there, a sent path reduced to its name, one history row each, and
// completed on the server only once placed.
TEST_F(SocialCommandsNet, AFetchedItemIsPlacedUnderAFreeNameAndOnlyThenLeavesTheMailbox) {
  qv::testing::TempDir files, downloads;
  // Named unlike any filename sent, so the names found in the download folder can come from the
  // envelope alone.
  const auto path = files.path() / "source";
  std::ofstream(path) << "twelve bytes";
  // Takes the name of the first item beforehand, so that item must move to another name and leave
  // these three bytes alone.
  std::ofstream(downloads.path() / "report.pdf") << "old";
  auto at_bert = current_core(bert.shell());
  ASSERT_TRUE(at_bert.has_value());
  ASSERT_TRUE(session::session_set_download_dir(**at_bert, downloads.path()).has_value());
  auto bert_keys = session::session_identity_material(**at_bert);
  ASSERT_TRUE(bert_keys.has_value());
  // Sealed to the key derived from Bert's account, because in this test he has to open the items.
  // Sealing to a random key would be enough for listing them.
  auto recipient = mailbox::account_recipient_key(bert_keys->account_public);
  ASSERT_TRUE(recipient.has_value());
  auto at_anna = current_core(anna.shell());
  ASSERT_TRUE(at_anna.has_value());
  auto sender = session::open_mailbox_server(**at_anna);
  ASSERT_TRUE(sender.has_value()) << sender.error().text;
  auto upload = [&](std::string filename) {
    transfer::MailboxSource src;
    src.path = path;
    src.recipient = *recipient;
    src.filename = std::move(filename);
    src.mime = "application/pdf";
    auto envelope = transfer::build_file_envelope(std::move(src));
    EXPECT_TRUE(envelope.has_value());
    auto id = mailbox::mailbox_upload(*sender, bert_id, "", *envelope, 3600, std::nullopt);
    EXPECT_TRUE(id.has_value());
    return id ? *id : std::string();
  };
  const std::string report = upload("report.pdf"), nested = upload("a/b/c.txt");

  // An id that is not in the mailbox is refused by name.
  EXPECT_EQ(json::parse(bert.call("fetch_mailbox_item", R"({"itemId":"../x"})").json).at("message"),
            "mailbox item not found: ../x");

  // A download folder that is gone fails the fetch; the item stays for a retry.
  (*at_bert)->download_dir_slot().with([&](auto& d) { d = downloads.path() / "gone"; });
  EXPECT_FALSE(bert.call("fetch_mailbox_item", json{{"itemId", report}}.dump()).ok);
  // Both items are still listed, so the failed fetch did not complete its item on the server.
  EXPECT_EQ(json::parse(bert.call("list_mailbox").json).size(), 2u);
  (*at_bert)->download_dir_slot().with([&](auto& d) { d = downloads.path(); });
  // A failure after the download (the working file's name is taken by a
  // folder) keeps the item too, and its part file, which the retry resumes.
  const auto blocker = downloads.path() / (report + ".qvdownload");
  // The inner folder keeps the blocking one from being empty, so a plain remove of that name fails
  // too and the fetch cannot clear its way.
  std::filesystem::create_directories(blocker / "inside");
  auto blocked = json::parse(bert.call("fetch_mailbox_item", json{{"itemId", report}}.dump()).json);
  // Just the beginning of the message is compared. It names the step that failed, which tells this
  // failure from the missing folder above.
  EXPECT_TRUE(blocked.at("message").get<std::string>().starts_with("finalize mailbox file: ")) << blocked.dump();
  EXPECT_EQ(json::parse(bert.call("list_mailbox").json).size(), 2u);
  EXPECT_TRUE(std::filesystem::exists(downloads.path() / (report + ".qvpart")));
  // Frees the working name, so that the same call can now succeed.
  std::filesystem::remove_all(blocker);

  auto fetched = bert.call("fetch_mailbox_item", json{{"itemId", report}}.dump());
  ASSERT_TRUE(fetched.ok) << fetched.json;
  // "report.pdf" is taken, so the file is saved as "report (2).pdf", while `filename` still gives
  // the name as sent. An item sent outside a group has null for both group fields.
  const json expected = {{"saved_path", (downloads.path() / "report (2).pdf").string()},
                         {"filename", "report.pdf"},
                         {"group_id", nullptr},
                         {"group_name", nullptr}};
  EXPECT_EQ(json::parse(fetched.json), expected);
  EXPECT_EQ(fetched.json.find("\"saved_path\""), 1u);
  auto again = bert.call("fetch_mailbox_item", json{{"itemId", nested}}.dump());
  ASSERT_TRUE(again.ok) << again.json;
  // The sent "a/b/c.txt" is saved as "c.txt" directly in the download folder and makes no
  // subfolders. The answer still reports the full name as sent.
  EXPECT_EQ(json::parse(again.json).at("saved_path"), (downloads.path() / "c.txt").string());
  EXPECT_EQ(json::parse(again.json).at("filename"), "a/b/c.txt");

  EXPECT_EQ(qv::testing::file_text(downloads.path() / "report (2).pdf"), "twelve bytes");
  EXPECT_EQ(qv::testing::file_text(downloads.path() / "report.pdf"), "old");
  EXPECT_EQ(qv::testing::file_text(downloads.path() / "c.txt"), "twelve bytes");
  // Completed on the server now that both are placed.
  EXPECT_EQ(bert.call("list_mailbox").json, "[]");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(downloads.path())) left.push_back(e.path().filename());
  // A directory is read in no fixed order, so the names are sorted first; "report (2).pdf" comes
  // before "report.pdf" because a space sorts before a dot. The exact list also shows that no
  // .qvpart or .qvdownload file is left behind.
  std::ranges::sort(left);
  EXPECT_EQ(left, (std::vector<std::string>{"c.txt", "report (2).pdf", "report.pdf"}));

  const auto rows = session::list_transfer_history(**at_bert);
  // One row, although this item was tried twice without success before it was fetched.
  EXPECT_EQ(std::ranges::count_if(rows, [&](const auto& r) { return r.id == report; }), 1);
  auto row = session::find_history_record(**at_bert, report);
  ASSERT_TRUE(row.has_value());
  ASSERT_EQ(row->files.size(), 1u);
  // The row records where the file really went, not the name it was sent under, and its size of 12
  // is the length of "twelve bytes".
  EXPECT_EQ(row->files[0].saved_path, (downloads.path() / "report (2).pdf").string());
  EXPECT_EQ(row->files[0].size, 12u);
}

// A file left for an own device travels under its path's last name and is
// fetched there; a device of another account is nothing to seal to here.
TEST_F(SocialCommandsNet, AFileLeftForAnOwnDeviceIsFetchedThereUnderItsName) {
  qv::testing::TempDir files, downloads;
  const auto path = files.path() / "notes.txt";
  std::ofstream(path) << "for the other desk";
  auto at_anna = current_core(anna.shell());
  ASSERT_TRUE(at_anna.has_value());
  auto synced = accounts::run_account_sync(**at_anna);
  ASSERT_TRUE(synced.has_value()) << synced.error().text;
  ASSERT_TRUE(session::session_set_download_dir(**at_anna, downloads.path()).has_value());
  const auto own_device = json::parse(anna.call("get_device_id").json).get<std::string>();
  const auto bert_device = json::parse(bert.call("get_device_id").json).get<std::string>();

  // Without a file path there is nothing to send, and the call is refused.
  EXPECT_FALSE(anna.call("send_via_mailbox", json{{"recipientDeviceId", own_device}}.dump()).ok);
  EXPECT_FALSE(anna.call("send_via_mailbox", json{{"recipientDeviceId", bert_device}, {"filePath", path}}.dump()).ok);
  // Both mailboxes are looked at, so neither refused call can have left an item with either
  // account.
  EXPECT_EQ(bert.call("list_mailbox").json, "[]");
  EXPECT_EQ(anna.call("list_mailbox").json, "[]");

  auto sent = anna.call("send_via_mailbox", json{{"recipientDeviceId", own_device}, {"filePath", path}}.dump());
  ASSERT_TRUE(sent.ok) << sent.json;
  // The answer is the item's id, and the mailbox must list that same id.
  const auto item = json::parse(sent.json).get<std::string>();
  auto items = json::parse(anna.call("list_mailbox").json);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].at("item_id"), item);
  auto fetched = anna.call("fetch_mailbox_item", json{{"itemId", item}}.dump());
  ASSERT_TRUE(fetched.ok) << fetched.json;
  EXPECT_EQ(json::parse(fetched.json).at("filename"), "notes.txt");
  // Sender and receiver are the same shell here, but the copy is read from a separate download
  // folder, so it cannot be mistaken for the source file.
  EXPECT_EQ(qv::testing::file_text(downloads.path() / "notes.txt"), "for the other desk");
}

// The file list is checked in order before anything is sent; then the files
// wait in the friend's mailbox as one batch that asks the friend's consent.
TEST_F(SocialCommandsNet, FilesLeftForAFriendWaitAsOneBatchAskingConsent) {
  befriend();
  qv::testing::TempDir files, downloads;
  const auto path = files.path() / "plan.txt";
  std::ofstream(path) << "the friend's copy";
  auto described = anna.call("read_file_meta", json{{"localPath", path}, {"blockSize", 0}}.dump());
  ASSERT_TRUE(described.ok) << described.json;
  const json meta = json::parse(described.json);
  const std::string id = meta.at("fileId");
  // Real metadata with one field spoiled, so a refusal can come from that field alone.
  json bad_hex = meta;
  bad_hex["merkleRoot"] = "zz";
  const json entry = {{"fileId", id}, {"path", path}};
  // The rows fix the order of the checks. An empty file list comes first, then a path entry for an
  // id not among the files, "00", even beside a good entry. An empty path counts as none. The
  // spoiled hash is tried twice: without a path the missing path is reported, and with one the
  // hash is.
  const struct {
    json files;
    json paths;
    std::string message;
  } refused[] = {
      {json::array(), json::array(), "no files in friend send"},
      {json::array({meta}), json::array({entry, {{"fileId", "00"}, {"path", "x"}}}), "unknown file_id: 00"},
      {json::array({meta}), json::array(), "no local file path set for file " + id},
      {json::array({meta}), json::array({{{"fileId", id}, {"path", ""}}}), "no local file path set for file " + id},
      {json::array({bad_hex}), json::array(), "no local file path set for file " + id},
      {json::array({bad_hex}), json::array({entry}), "merkle_root must be 32-byte hex"},
  };
  for (const auto& r : refused) {
    auto a = anna.call("send_to_friend_via_mailbox", json{{"accountId", bert_id}, {"files", r.files}, {"paths", r.paths}}.dump());
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(json::parse(a.json).at("message"), r.message) << r.files.dump() << r.paths.dump();
  }
  // Checked once for all six calls: none of them put anything in Bert's mailbox.
  EXPECT_EQ(bert.call("list_mailbox").json, "[]");

  // A null targetDeviceId is accepted, and the item is then fetched from Bert's own shell.
  auto sent = anna.call("send_to_friend_via_mailbox",
                        json{{"accountId", bert_id}, {"files", {meta}}, {"paths", {entry}}, {"targetDeviceId", nullptr}}.dump());
  ASSERT_TRUE(sent.ok) << sent.json;
  EXPECT_EQ(sent.json, "null");
  auto batches = json::parse(bert.call("list_mailbox_batches").json);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].at("from_account"), anna_id);
  // Being friends does not waive the consent.
  EXPECT_EQ(batches[0].at("pending_consent"), true);
  ASSERT_EQ(batches[0].at("items").size(), 1u);
  auto at_bert = current_core(bert.shell());
  ASSERT_TRUE(at_bert.has_value());
  // Set before the fetch, so that the file lands in this test's own folder and can be read back
  // there.
  ASSERT_TRUE(session::session_set_download_dir(**at_bert, downloads.path()).has_value());
  const std::string item = batches[0].at("items")[0].at("item_id");
  auto fetched = bert.call("fetch_mailbox_item", json{{"itemId", item}}.dump());
  ASSERT_TRUE(fetched.ok) << fetched.json;
  EXPECT_EQ(qv::testing::file_text(downloads.path() / "plan.txt"), "the friend's copy");
}

// The nearby ask listener goes into the core's ask service: nothing to hold
// it before a core exists, and registering again replaces it.
TEST_F(SocialCommandsNet, TheNearbyFriendListenerIsRegisteredOnlyWithACore) {
  // A shell that has not been through `open`, so it has no core yet.
  qv::testing::AccountShell fresh;
  auto refused = fresh.call("register_nearby_friend_listener");
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(json::parse(refused.json).at("message"), "core not initialised (call new_core first)");
  ASSERT_EQ(fresh.call("new_core").json, "null");
  EXPECT_EQ(fresh.call("register_nearby_friend_listener").json, "null");
  // Anna's core dates from SetUp, so both calls succeed, the second in place of the first.
  EXPECT_EQ(anna.call("register_nearby_friend_listener").json, "null");
  EXPECT_EQ(anna.call("register_nearby_friend_listener").json, "null");
}

}  // namespace detail_social_commands_net_test
}  // namespace qv::desktop
