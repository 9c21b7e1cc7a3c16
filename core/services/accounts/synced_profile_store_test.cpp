/*
 * Checks the disk side of storing synced profile fields: what ends up in server_link.json and
 * whether the memo is dropped. Each test opens its own session environment, puts a known state or
 * broken text in the file, calls the store function, then reads the file back directly or through
 * load_link_state. A marker placed in the memo shows a write without looking at the file, because
 * a rewrite empties the memo. The bad-file tests rely on the clock giving the same second to the
 * test and to the store, since that second is part of the aside name.
 */
#include "core/services/accounts/synced_profile_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/session/session_test_env_internal.h"

namespace qv::accounts::detail_synced_profile_store_test {

namespace fs = std::filesystem;
using session::testing::read_text;
using session::testing::SessionEnv;
using session::testing::write_text;

struct Core {
  SessionEnv env;
  std::shared_ptr<session::CoreSession> core = env.open();
  fs::path file() const { return env.data_dir() / "server_link.json"; }
  // Whole seconds, the same division the store applies to its clock, so that revisions and aside
  // names made here line up with the store's own.
  std::uint64_t now_secs() { return env.clock().unix_ms() / 1000; }
  // Puts a state in the memo that differs from the file, to see whether the
  // memo was dropped.
  void mark_memo() {
    core->link_memo().with([](auto& m) {
      LinkState s;
      s.username = "from the memo";
      m = s;
    });
  }
  // False both when the memo is empty and when it holds some other state, so a reload would also
  // show up as a lost mark.
  bool memo_marked() {
    return core->link_memo().with([](auto& m) { return m && m->username == "from the memo"; });
  }
};

TEST(SyncedProfileStore, NothingStoredTouchesNothing) {
  Core c;
  LinkState stored;
  stored.account_id = "acct";
  ASSERT_TRUE(write_link_state(*c.core, stored));
  // Gives the stored username the current second as its revision; the "older rev" and "equal rev"
  // rows below are measured against it.
  ASSERT_TRUE(merge_profile_field(stored.profile, "profile.username", "newer", c.now_secs(), c.now_secs()));
  ASSERT_TRUE(write_link_state(*c.core, stored));
  const std::string before = read_text(c.file());
  // The text alone would miss a rewrite with identical bytes; the modification time catches that.
  const auto mtime = fs::last_write_time(c.file());

  struct Case {
    const char* name;
    std::vector<ProfileFieldUpdate> updates;
  };
  // 48 hours are 172,800 seconds, so 172'801 is the first second past the bound. In the last row
  // the revisions tie and the value decides: "n" sorts before "newer", so the stored one stays.
  const Case cases[] = {
      {"empty", {}},
      {"older rev", {{"profile.username", "older", c.now_secs() - 10}}},
      {"unknown key", {{"profile.nickname", "x", c.now_secs()}}},
      {"rev beyond 48 hours ahead", {{"profile.avatar", "a", c.now_secs() + 172'801}}},
      {"equal rev, smaller value", {{"profile.username", "n", c.now_secs()}}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    c.mark_memo();
    store_synced_profile_fields(*c.core, cs.updates);
    EXPECT_EQ(read_text(c.file()), before);
    EXPECT_EQ(fs::last_write_time(c.file()), mtime);
    EXPECT_TRUE(c.memo_marked());
  }
}

TEST(SyncedProfileStore, AcceptedFieldsAreMergedIntoWhatTheFileHolds) {
  Core c;
  LinkState stored;
  stored.registered = true;
  stored.account_id = "acct";
  stored.handles = {"old@example.org"};
  ASSERT_TRUE(write_link_state(*c.core, stored));
  // Must come after write_link_state, which itself empties the memo and would wipe the mark.
  c.mark_memo();
  store_synced_profile_fields(*c.core, {{"profile.username", "ada", c.now_secs()},
                                        {"profile.nickname", "refused", c.now_secs()},
                                        {"profile.emails", R"(["ada@example.org"])", c.now_secs()}});
  EXPECT_FALSE(c.memo_marked());
  const LinkState now = load_link_state(*c.core);
  EXPECT_TRUE(now.registered);
  EXPECT_EQ(now.account_id, "acct");  // what other writers stored stays
  EXPECT_EQ(now.username, "ada");
  EXPECT_EQ(now.handles, std::vector<std::string>{"ada@example.org"});
  // Username and emails only: the refused "profile.nickname" leaves no entry behind, and its
  // refusal does not stop the update that follows it in the list.
  EXPECT_EQ(now.profile.fields.size(), 2u);
}

TEST(SyncedProfileStore, NoFileStartsFromTheDefaultState) {
  Core c;
  fs::remove(c.file());
  store_synced_profile_fields(*c.core, {{"profile.avatar", "avatar-bytes", c.now_secs()}});
  ASSERT_TRUE(fs::exists(c.file()));
  const LinkState now = load_link_state(*c.core);
  EXPECT_EQ(now.avatar, "avatar-bytes");
  EXPECT_FALSE(now.registered);
  EXPECT_TRUE(now.account_id.empty());
}

TEST(SyncedProfileStore, UndecodableFileIsMovedAsideNeverReplaced) {
  Core c;
  write_text(c.file(), "{not json");
  store_synced_profile_fields(*c.core, {{"profile.username", "ada", c.now_secs()}});
  // The suffix is the clock's second at the time of the move, so this name is right only while
  // now_secs() still gives that second.
  const fs::path aside = c.env.data_dir() / ("server_link.json.corrupt-" + std::to_string(c.now_secs()));
  ASSERT_TRUE(fs::exists(aside));
  EXPECT_EQ(read_text(aside), "{not json");
  EXPECT_EQ(load_link_state(*c.core).username, "ada");
}

TEST(SyncedProfileStore, FileThatCannotBeMovedAsideIsNotReplaced) {
  Core c;
  write_text(c.file(), "{not json");
  // The name it would move to is taken by a folder: the rename fails.
  fs::create_directories(c.env.data_dir() / ("server_link.json.corrupt-" + std::to_string(c.now_secs())) / "x");
  // The store looks for the file again after the failed move, finds it, and gives up without a
  // state, so the username is dropped rather than written over the broken text.
  store_synced_profile_fields(*c.core, {{"profile.username", "ada", c.now_secs()}});
  EXPECT_EQ(read_text(c.file()), "{not json");
}

}  // namespace qv::accounts::detail_synced_profile_store_test
