// Stores written by a process that is killed at any moment, and by many
// writers at once, always decode and hold the latest change.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "core/platform/posix/write_atomic.h"
#include "core/session/app_settings.h"
#include "core/session/app_prefs.h"
#include "core/session/friends/contact_save.h"
#include "core/session/session_test_env_internal.h"
#include "core/session/transfer_history.h"

extern char** environ;

namespace qv::session {
namespace {

namespace fs = std::filesystem;
using qv::session::testing::read_text;
using qv::session::testing::SessionEnv;

// A finished one-file record, 10 of 10 bytes done. The number makes the id unique, so records with
// different numbers never replace each other in the history.
TransferHistoryRecord kill_test_record(int i) {
  TransferHistoryRecord r;
  r.id = "t" + std::to_string(i);
  r.peer_device_id = "dev";
  r.files = {{"f" + std::to_string(i), 10, 10, std::nullopt}};
  r.total_bytes = 10;
  r.ended_at = i;
  return r;
}

// The writer the parent kills: settings and history changes without end.
TEST(ChildProcess, StoreWriterLoop) {
  const char* dir = std::getenv("QV_TEST_STORE_DIR");
  // Without the variable this is an ordinary test run, where the endless loop below must not
  // start. The parent sets it in the child's environment.
  if (dir == nullptr) GTEST_SKIP();
  CoreSessionOptions o;
  SessionHooks hooks;
  o.hooks = &hooks;
  auto core = open_core_session(dir, o);
  ASSERT_TRUE(core.has_value()) << core.error().text;
  for (int i = 0;; ++i) {
    (void)set_read_receipts(**core, i % 2 == 0);
    (void)persist_transfer_history(**core, kill_test_record(i));
  }
}

// Starts this same test binary again, limited to the writer loop, and returns its pid, or -1 when
// the spawn fails. The caller has to kill and reap the child, as its loop does not end by itself.
pid_t spawn_store_writer(const fs::path& dir) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  env_strings.push_back("QV_TEST_STORE_DIR=" + dir.string());
  std::vector<char*> envp;
  // The pointers are taken once env_strings is complete. Another push_back after this could move
  // the strings and leave envp pointing at freed memory.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe", filter = "--gtest_filter=ChildProcess.StoreWriterLoop";
  char* argv[] = {exe.data(), filter.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's test output goes to /dev/null so that it does not mix with the parent's. Its
  // stderr is still shared.
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// All 12 rounds use one directory, so each new child must first open whatever the previous kill
// left there. A store that no longer decoded would show up in the check after its round.
TEST(StoreWrites, AKilledWriterNeverLeavesAStoreThatFailsToDecode) {
  qv::testing::TempDir dir;
  // The seed is fixed, so the series of delays is the same on each run. The point of the write
  // that a kill hits still varies with scheduling.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> delay_ms(60, 260);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const pid_t pid = spawn_store_writer(dir.path());
    ASSERT_GT(pid, 0);
    // Real time on purpose: the kill must land at an arbitrary point of the writes.
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Proves that the child was still writing when the signal came. A child that had skipped the
    // loop or failed to open the session would have exited normally and made the round worthless.
    ASSERT_TRUE(WIFSIGNALED(status));
    for (const auto& name : {kAppSettingsFile, kTransferHistoryFile}) {
      // A kill early in the first round can come before a store was ever written, so a missing
      // file is accepted.
      if (!fs::exists(dir / std::string(name))) continue;
      const std::string text = read_text(dir / std::string(name));
      if (name == kAppSettingsFile) EXPECT_TRUE(parse_app_prefs(text).has_value()) << text;
      else EXPECT_TRUE(decode_transfer_history(text).has_value()) << text.substr(0, 200);
    }
  }
  // What the killed writers left behind is gone after the next open.
  SessionEnv env;
  CoreSessionOptions o;
  o.hooks = &env.hooks();
  ASSERT_TRUE(open_core_session(dir.path(), o).has_value());
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(platform::atomic_temp_owner(e.path().filename().string()).has_value()) << e.path();
}

// Each thread writes its own ids, t * 1000 + i with i below 40, and its own lock minutes from 1 to
// 320. As no two values are equal, a file left at an older snapshot differs from memory.
TEST(StoreWrites, EightConcurrentWritersLeaveTheFileEqualToMemory) {
  SessionEnv env;
  auto core = env.open();
  ASSERT_TRUE(core);
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(persist_transfer_history(*core, kill_test_record(t * 1000 + i)).has_value());
        ASSERT_TRUE(set_auto_lock_minutes(*core, 1 + (t * 40 + i) % 1440).has_value());
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(decode_transfer_history(read_text(env.data_dir() / kTransferHistoryFile)).value(),
            list_transfer_history(*core));
  EXPECT_EQ(parse_app_prefs(read_text(env.data_dir() / kAppSettingsFile)).value(),
            core->app_settings().with([](const AppPrefs& p) { return p; }));
  // Eight threads with 40 records each make 320. Fewer would mean that one thread's change
  // overwrote another's.
  EXPECT_EQ(list_transfer_history(*core).size(), 320u);

}

// Saves of the contact store from many threads, each after a change of its
// own: the last one to land holds every change, never an older snapshot.
TEST(StoreWrites, ConcurrentContactSavesLeaveTheFileEqualToMemory) {
  SessionEnv env;
  env.provision_account();
  auto core = env.open();
  ASSERT_TRUE(core);
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        // The change and the save are separate steps, so other threads can change the store in
        // between. Each thread writes its own key, "a0" to "a7", and a save that wrote a snapshot
        // older than its turn would lose some of those changes.
        core->friends().contacts.with([&](friends::ContactStore& s) {
          friends::SyncedContact c;
          c.handle = std::to_string(i);
          friends::put_contact_field(s, "a" + std::to_string(t), c, i, "me");
        });
        ASSERT_TRUE(friends::save_contacts(*core).has_value());
      }
    });
  }
  for (auto& w : writers) w.join();
  auto stored = friends::decode_contact_store(read_text(env.data_dir() / friends::kContactsFile));
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->fields, core->friends().contacts.with([](const friends::ContactStore& s) { return s.fields; }));
  // The saved file must also name the signed-in account, because the loader ignores contacts with
  // any other owner.
  EXPECT_EQ(stored->owner_account, core->identity().current_account_id()->text());
}

}  // namespace
}  // namespace qv::session
