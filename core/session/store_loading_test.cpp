/*
 * Opens real sessions over data directories prepared by hand and checks what each store holds
 * afterwards, which files were renamed and what was logged. The files are written first, then the
 * log capture starts, then the session opens, so the captured events cover the whole load. The
 * cases cover files of another account, a session without an account, files that fail to decode,
 * and group sends that were unfinished when the last session ended.
 */
#include "core/session/store_loading.h"

#include <gtest/gtest.h>

#include "core/services/groups/group_sends.h"
#include "core/session/session_test_env_internal.h"
#include "core/session/transfer_history.h"
#include "testing/log_capture.h"

namespace qv::session {
namespace {

namespace fs = std::filesystem;
using qv::session::testing::read_text;
using qv::session::testing::SessionEnv;
using qv::session::testing::write_text;

const std::string kOtherAccount(64, 'b');

// Five files name a foreign owner, but three warnings are expected: labels and proven devices are
// refused silently. No file may be renamed or rewritten, since its real owner may sign in again.
TEST(StoreLoading, AnotherAccountsStoresWarnThriceAndStayByteForByte) {
  SessionEnv env;
  env.provision_account();
  const std::map<std::string, std::string> files = {
      {"contacts.json", R"({"owner_account":")" + kOtherAccount + R"(","fields":{}})"},
      {"groups.json", R"({"owner_account":")" + kOtherAccount + R"(","fields":{}})"},
      {"group_sends.json", R"({"owner_account":")" + kOtherAccount +
                               R"(","sends":[{"send_id":"s","group_id":"g","started_at":1}]})"},
      {"friend_labels.json", R"({"owner":")" + kOtherAccount + R"(","labels":{"x":{"nickname":"n"}}})"},
      {"proven_devices.json", R"({"owner":")" + kOtherAccount + R"(","devices":[]})"},
  };
  for (const auto& [name, text] : files) write_text(env.data_dir() / name, text);
  qv::testing::LogCapture logs;
  auto core = env.open();
  ASSERT_TRUE(core);
  std::vector<std::string> warnings;
  for (const auto& e : logs.events())
    if (e.level == log::Level::Warn) warnings.push_back(e.target + " " + e.message);
  // The whole list is compared, so an extra warning or a changed load order fails the test. The
  // order is contacts, groups, group sends.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "qv::svc::friends contacts.json belongs to another account; ignoring it",
                          "qv::svc::groups groups.json belongs to another account; ignoring it",
                          "qv::svc::groups group_sends.json belongs to another account; ignoring it",
                      }));
  for (const auto& [name, text] : files) EXPECT_EQ(read_text(env.data_dir() / name), text) << name;
  EXPECT_TRUE(core->friends().labels.with([](const auto& l) { return l.labels.empty(); }));
}

// No account is provisioned, so every load sees an empty account id. Contacts and labels refuse
// that, while groups and proven devices accept a file whose owner is empty as well.
TEST(StoreLoading, WithoutAnAccountEmptyOwnersAreTakenWhereTheyCanBe) {
  SessionEnv env;
  write_text(env.data_dir().parent_path() / "x", "");
  fs::create_directories(env.data_dir());
  // The text after the closing brace makes the file undecodable. If the loader read it, it would
  // be moved aside, so finding it in place shows that it was skipped.
  write_text(env.data_dir() / "contacts.json", R"({"owner_account":"","fields":{}} garbage)");
  write_text(env.data_dir() / "friend_labels.json", R"({"owner":"","labels":{"a":{}}})");
  write_text(env.data_dir() / "groups.json",
             R"({"owner_account":"","fields":{"group.g":{"value":{"n":1},"rev":1,"ts":2,"writer":"w"}}})");
  // The 61 spaces inside the key array are plain JSON whitespace. The decoder has to step over
  // them for the one expected entry to load.
  write_text(env.data_dir() / "proven_devices.json",
             R"({"owner":"","devices":[["acct",[)" + std::string("1,") + std::string(61, ' ') +
                 R"(1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1,1]]]})");
  qv::testing::LogCapture logs;
  auto core = env.open();
  ASSERT_TRUE(core);
  // contacts.json is not even read: its bad tail moves nothing aside.
  EXPECT_TRUE(fs::exists(env.data_dir() / "contacts.json"));
  EXPECT_TRUE(core->friends().labels.with([](const auto& l) { return l.labels.empty(); }));
  EXPECT_EQ(core->group_stores().groups.with([](const auto& g) { return g.fields.size(); }), 1u);
  EXPECT_EQ(core->friends().proven.with([](const auto& p) { return p.entries.size(); }), 1u);
  EXPECT_EQ(logs.count("contacts.json belongs to another account; ignoring it"), 0u);
}

// Record a is complete and record b has no status. One bad record makes the whole file
// undecodable, so a is not shown either, but both survive in the renamed file.
TEST(StoreLoading, AHistoryRecordWithoutStatusOpensEmptyAndIsMovedAside) {
  SessionEnv env;
  fs::create_directories(env.data_dir());
  const std::string text =
      R"({"records":[{"id":"a","peer_device_id":"","direction":"send","files":[],"total_bytes":0,)"
      R"("status":"completed","started_at":1,"ended_at":2},{"id":"b","peer_device_id":"","direction":"send",)"
      R"("files":[],"total_bytes":0,"started_at":1,"ended_at":2}]})";
  write_text(env.data_dir() / "transfer_history.json", text);
  qv::testing::LogCapture logs;
  auto core = env.open();
  ASSERT_TRUE(core);
  EXPECT_TRUE(list_transfer_history(*core).empty());
  const std::string aside = "transfer_history.json.corrupt-" + std::to_string(env.now_secs());
  EXPECT_FALSE(fs::exists(env.data_dir() / "transfer_history.json"));
  // The aside name is built from env.now_secs(), so the session's clock must show the same second
  // when it opens the file.
  EXPECT_EQ(read_text(env.data_dir() / aside), text);
  EXPECT_EQ(logs.count("transfer_history.json unreadable; moved aside as " + aside), 1u);
}

TEST(StoreLoading, RetentionPrefsWithADamagedKeyAreMovedAsideNotReadAsOff) {
  SessionEnv env;
  fs::create_directories(env.data_dir());
  // One flipped bit of {"auto_delete_days":7}: still JSON, its key unknown.
  const std::string text = R"({"auto_delete_dayr":7})";
  write_text(env.data_dir() / "retention_prefs.json", text);
  qv::testing::LogCapture logs;
  auto core = env.open();
  ASSERT_TRUE(core);
  // An empty value is also what a session without this file would have. The checks below on the
  // renamed file and the warning tell a refused file from one read as "off".
  EXPECT_EQ(core->auto_delete_days().with([](const auto& d) { return d; }), std::nullopt);
  const std::string aside = "retention_prefs.json.corrupt-" + std::to_string(env.now_secs());
  EXPECT_FALSE(fs::exists(env.data_dir() / "retention_prefs.json"));
  EXPECT_EQ(read_text(env.data_dir() / aside), text);
  EXPECT_EQ(logs.count("retention_prefs.json unreadable; moved aside as " + aside), 1u);
}

TEST(StoreLoading, GroupSendsLeftInFlightSettleAtRestart) {
  SessionEnv env;
  env.provision_account();
  std::string account;
  {
    // The first session is opened just to learn the provisioned account's id, which the file must
    // name as owner. The scope closes it before the file is written and opened again.
    auto core = env.open();
    account = core->identity().current_account_id()->text();
  }
  const auto now = static_cast<std::int64_t>(env.now_secs());
  const std::string sends =
      R"({"owner_account":")" + account + R"(","sends":[{"send_id":"s1","group_id":"g","started_at":)" +
      std::to_string(now) + R"(,"members":[)"
      R"({"account_id":"day","phase":"offered","updated_at":)" + std::to_string(now - 86400) + R"(},)"
      R"({"account_id":"almost","phase":"offered","updated_at":)" + std::to_string(now - 86399) + R"(},)"
      R"({"account_id":"busy","phase":"sending","lane":"live"},)"
      R"({"account_id":"odd","phase":"teleported"},)"
      R"({"account_id":"done","phase":"received","lane":"carrier-pigeon"}]}]})";
  write_text(env.data_dir() / "group_sends.json", sends);
  qv::testing::LogCapture logs;
  auto core = env.open();
  ASSERT_TRUE(core);
  const auto members = core->group_sends().state.with([](const groups::GroupSendState& s) {
    std::map<std::string, sm::GroupMemberState> out;
    for (const auto& m : s.sends.at(0).members) out[m.account_id] = m.phase;
    return out;
  });
  using S = sm::GroupMemberState;
  // Four of the five members are expected. The one with an unknown phase is dropped, while an
  // unknown lane does not cost "done" its place. A member that was still sending becomes Failed,
  // as its transfer ended with the old session.
  EXPECT_EQ(members, (std::map<std::string, S>{
                         {"day", S::NoAnswer}, {"almost", S::Offered}, {"busy", S::Failed}, {"done", S::Received}}));
  std::size_t restarts = 0;
  for (const auto& e : logs.events())
    if (e.target == "qv::sm" && e.fields.find("cause=restart") != std::string::npos) ++restarts;
  // Two members changed phase during the load, "day" and "busy", and each change is logged once
  // with the restart cause.
  EXPECT_EQ(restarts, 2u);
}

}  // namespace
}  // namespace qv::session
