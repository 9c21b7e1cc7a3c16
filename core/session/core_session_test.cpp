/*
 * Opens sessions on a test environment's data folder and checks both what the open reports and
 * what it leaves on disk, in the logs and among the process's threads. The environment supplies
 * the clock, hooks and folders, and dropping the returned handle ends the session, so scopes and
 * resets decide when a folder can be opened again. Cases that need a process of their own come in
 * pairs: a parent test starts this binary again with an environment variable set, and a
 * ChildProcess test does the work there and skips itself when the variable is missing. The rest
 * covers the download folder, leftover temporary files, the local wipe and the bridge registry.
 */
#include "core/session/core_session.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "core/identity/keystore/keystore_format.h"
#include "core/obs/journal/journal_config.h"
#include "core/obs/journal/journal_reader.h"
#include "core/platform/host_key_store/host_key_store.h"
#include "core/identity/wipe/wipe_local_identity.h"
#include "core/session/data_folder_lock.h"
#include "core/session/download_dir.h"
#include "core/session/session_test_env_internal.h"
#include "core/platform/peer_wifi/peer_wifi_registry.h"
#include "core/transports/awdl_mux/awdl_bridge_core.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"

namespace qv::session {
namespace {

namespace fs = std::filesystem;
using qv::session::testing::read_text;
using qv::session::testing::SessionEnv;
using qv::session::testing::write_text;

// Sorted because directory iteration has no fixed order, so callers can compare the result with a
// literal list. Looks at one level only and lists subdirectories and dot files too.
std::vector<std::string> session_dir_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Counts this process's threads by the name the kernel keeps for each, so a thread that has
// started but not yet named itself is missed. Callers poll for that reason rather than trust one
// reading.
int runtime_worker_threads() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    const std::string comm = read_text(e.path() / "comm");
    if (comm.starts_with("qv-rt-")) ++n;
  }
  return n;
}

// Reads the version as two little-endian bytes after the four of the magic: "QVKS" followed by 01
// 00 gives 1. The casts to an unsigned byte keep a value of 0x80 or more from being sign-extended
// into the result. A file shorter than six bytes gives 0.
std::uint16_t keystore_version(const fs::path& file) {
  const std::string bytes = read_text(file);
  return bytes.size() < 6 ? 0 : static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[4]) |
                                                            (static_cast<std::uint8_t>(bytes[5]) << 8));
}

TEST(CoreSessionOpen, MissingFolderBecomesAFreshNearbyOnlyDevice) {
  SessionEnv env;
  // Taken before the open, as runtimes from elsewhere in the process may already have threads; the
  // checks below compare against this count, not against zero.
  const int threads_before = runtime_worker_threads();
  {
    auto core = env.open();
    ASSERT_TRUE(core);
    EXPECT_FALSE(core->identity().installed());
    EXPECT_EQ(keystore_version(env.data_dir() / "keystore.bin"), identity::keystore_format::kVersion2);
    // No JSON store is written by an open; the journal is the only other file.
    for (const auto& name : session_dir_names(env.data_dir()))
      EXPECT_FALSE(name.ends_with(".json")) << name;
    // A new thread names itself once it runs.
    (void)qv::testing::eventually([&] { return runtime_worker_threads() > threads_before; });
    EXPECT_GT(runtime_worker_threads(), threads_before);
  }
  // When a task or callback held the runtime's last reference, its reaper joins the threads just after the
  // drop: every thread must be gone soon, none may stay.
  (void)qv::testing::eventually([&] { return runtime_worker_threads() == threads_before; });
  EXPECT_EQ(runtime_worker_threads(), threads_before) << "a runtime thread outlived the session";

  // Without the host key store the new store is sealed by the passphrase.
  platform::register_host_key_store(nullptr);
  SessionEnv plain;
  // Cleared again now that the environment is built, so the open finds no host key store whatever
  // that construction registered.
  platform::register_host_key_store(nullptr);
  ASSERT_TRUE(plain.open());
  EXPECT_EQ(keystore_version(plain.data_dir() / "keystore.bin"), identity::keystore_format::kVersion1);
}

// Each case prepares a folder, notes its files, lets the open fail and compares the files again.
// Names and contents both count, so a file added, removed or rewritten by the failed open shows
// up.
TEST(CoreSessionOpen, FailingOpensLeaveTheFilesUntouched) {
  struct Case {
    std::string name;
    std::function<void(SessionEnv&)> prepare;
    QvError expected;
  };
  const std::string hint(identity::kKeystoreRecoveryHint);
  // The first case has the full magic but one of the two version bytes, so it ends one byte short
  // of a readable version. The second passes an explicit length of 6, without which the string
  // would stop at the zero byte; with its padding it is 86 bytes long and fails on the magic, not
  // on its size.
  const std::vector<Case> cases = {
      {"5-byte keystore.bin", [](SessionEnv& e) { write_text(e.data_dir() / "keystore.bin", "QVKS\x01"); },
       QvError(ErrorKind::Keystore, "truncated keystore file")},
      {"other magic", [](SessionEnv& e) { write_text(e.data_dir() / "keystore.bin", std::string("QVXX\x01\x00", 6) + std::string(80, 'x')); },
       QvError(ErrorKind::Keystore, "bad keystore magic/version")},
      {"version 2 without the OS key store",
       [](SessionEnv& e) {
         // This open creates the version 2 store the case needs. Its handle is a temporary, so the
         // session has ended and the folder is free before the key store is taken away.
         ASSERT_TRUE(e.open());
         platform::register_host_key_store(nullptr);
       },
       QvError(ErrorKind::Keystore,
               "keystore is wrapped by the OS key store, which is unavailable on this host" + hint)},
      // The roster store starts a new roster when roster.bin is missing, so
      // the fatal roster case is a file it cannot read as a roster.
      {"an account with a malformed roster.bin",
       [](SessionEnv& e) {
         e.provision_account();
         write_text(e.data_dir() / "roster.bin", "not a roster");
       },
       QvError(ErrorKind::Internal, "roster file malformed (magic)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionEnv env;
    fs::create_directories(env.data_dir());
    // A failed ASSERT inside a prepare step leaves only that lambda; the loop then goes on with
    // the folder as it stands.
    c.prepare(env);
    std::map<std::string, std::string> before;
    for (const auto& name : session_dir_names(env.data_dir())) before[name] = read_text(env.data_dir() / name);
    // The journal and the lock file are left out on both sides, as they may change even when an
    // open fails. Erasing a name that is absent does nothing.
    before.erase("error-journal.jsonl");
    before.erase(std::string(kDataFolderLockFile));
    auto r = env.try_open();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.expected);
    std::map<std::string, std::string> after;
    for (const auto& name : session_dir_names(env.data_dir())) after[name] = read_text(env.data_dir() / name);
    after.erase("error-journal.jsonl");
    after.erase(std::string(kDataFolderLockFile));
    EXPECT_EQ(after, before);
  }
}

// Run in a fresh process: the launch line is logged once per process.
TEST(ChildProcess, CoreSessionLaunchLine) {
  const char* dir = std::getenv("QV_TEST_LAUNCH_DIR");
  if (dir == nullptr) GTEST_SKIP();
  SessionEnv env;
  // Two opens in one process, so that a line logged per open would appear twice. The first session
  // ends with its iteration, which frees the folder for the second.
  for (int i = 0; i < 2; ++i) {
    CoreSessionOptions o;
    o.clock = &env.clock();
    o.hooks = &env.hooks();
    o.scratch_parent = env.scratch();
    auto core = open_core_session(fs::path(dir), o);
    ASSERT_TRUE(core.has_value()) << core.error().text;
  }
}

TEST(CoreSessionOpen, LogsTheLaunchLineOncePerProcess) {
  qv::testing::TempDir dir;
  // The string is the suite and name of the child test above; the two must be renamed together.
  auto child = qv::testing::run_self_as_child("ChildProcess.CoreSessionLaunchLine",
                                              {{"QV_TEST_LAUNCH_DIR", dir.path().string()}});
  ASSERT_TRUE(child.exited_ok()) << child.out << child.err;
  const auto entries = obs::parse_journal_entries(dir / "error-journal.jsonl");
  std::vector<obs::ErrorJournalRecord> launches;
  for (const auto& e : entries)
    if (e.action == "qv::svc::core") launches.push_back(e);
  // Must stop the test when it fails, since the checks below index the first entry.
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].lvl, "info");
  EXPECT_TRUE(launches[0].reason.starts_with(
      "core launched os=linux device_type=desktop version=0.1.0 journal_level="))
      << launches[0].reason;
  EXPECT_NE(launches[0].reason.find(" dev_trace=false peer_wifi_caps="), std::string::npos);
  EXPECT_NE(launches[0].reason.find(" peer_wifi_lanes="), std::string::npos);
}

// The refusal a second open of a folder in use gets, in this process or another.
::testing::AssertionResult refused_as_in_use(const Result<std::shared_ptr<CoreSession>>& r, const fs::path& dir) {
  if (r) return ::testing::AssertionFailure() << "the second open succeeded";
  // The message holds the path as text, so callers pass the folder in the same spelling the open
  // was given.
  const QvError want(ErrorKind::Io, "data folder " + dir.string() + " is in use by another quorvane process");
  if (r.error() != want) return ::testing::AssertionFailure() << debug_qv_error(r.error());
  return ::testing::AssertionSuccess();
}

TEST(CoreSessionOpen, ASecondOpenOfAFolderInUseIsRefusedUntilTheFirstIsDropped) {
  SessionEnv env;
  env.provision_account();
  auto first = env.open();
  ASSERT_TRUE(first);
  // A dead writer's temporary file: the refused open must not clean the
  // folder the first session owns.
  const std::string temp = ".roster.bin.tmp." + std::to_string(qv::session::testing::reaped_child_pid()) + ".1";
  write_text(env.data_dir() / temp, "x");
  EXPECT_TRUE(refused_as_in_use(env.try_open(), env.data_dir()));
  EXPECT_TRUE(fs::exists(env.data_dir() / temp));
  // The drop returns only after the session has ended and its folder lock is released, so the next
  // open needs no polling.
  first.reset();
  auto again = env.open();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->identity().installed());
}

// Run in a fresh process while the parent holds a session on the folder.
TEST(ChildProcess, CoreSessionOpenOfAFolderInUse) {
  const char* dir = std::getenv("QV_TEST_LOCKED_DIR");
  if (dir == nullptr) GTEST_SKIP();
  EXPECT_TRUE(refused_as_in_use(open_core_session(fs::path(dir)), fs::path(dir)));
}

TEST(CoreSessionOpen, AnotherProcessOnAFolderInUseIsRefused) {
  SessionEnv env;
  // Kept in a variable so the session holds the folder until the child has exited.
  auto core = env.open();
  ASSERT_TRUE(core);
  auto child = qv::testing::run_self_as_child("ChildProcess.CoreSessionOpenOfAFolderInUse",
                                              {{"QV_TEST_LOCKED_DIR", env.data_dir().string()}});
  EXPECT_TRUE(child.exited_ok()) << child.out << child.err;
}

// Hooks are joined as 21, 16, 12, 12 and run as 12, 12b, 16, 21: by step, and in joining order
// within a step. The three failures cover a returned error, a thrown exception and a thrown int;
// each is logged with its step and name, and the later hooks still run.
TEST(CoreSessionOpen, HooksRunInStepOrderAndCannotFailTheOpen) {
  SessionEnv env;
  std::vector<std::string> ran;
  env.hooks().join({HookPoint::Open, 21, "late", [&](CoreSession&) -> Status {
                      ran.push_back("21");
                      return fail(ErrorKind::Internal, "boom");
                    }});
  env.hooks().join({HookPoint::Open, 16, "sweep", [&](CoreSession&) -> Status {
                      ran.push_back("16");
                      return {};
                    }});
  env.hooks().join({HookPoint::Open, 12, "throws", [&](CoreSession&) -> Status {
                      ran.push_back("12");
                      throw std::runtime_error("bad state");
                    }});
  env.hooks().join({HookPoint::Open, 12, "throws a value", [&](CoreSession&) -> Status {
                      ran.push_back("12b");
                      throw 7;
                    }});
  qv::testing::LogCapture logs;
  ASSERT_TRUE(env.open());
  EXPECT_EQ(ran, (std::vector<std::string>{"12", "12b", "16", "21"}));
  std::vector<std::string> failed;
  for (const auto& e : logs.events())
    if (e.message == "open hook failed") failed.push_back(e.fields);
  EXPECT_EQ(failed, (std::vector<std::string>{
                        " step=12 hook=throws error=internal error: threw: bad state",
                        " step=12 hook=throws a value error=internal error: threw a value that is not an exception",
                        " step=21 hook=late error=internal error: boom"}));
}

TEST(CoreSessionDownloadDir, AFolderThatCannotBeCreatedKeepsThePreviousOne) {
  SessionEnv env;
  auto core = env.open();
  ASSERT_TRUE(core);
  const fs::path good = env.scratch() / "downloads";
  ASSERT_TRUE(session_set_download_dir(*core, good).has_value());
  // A regular file in the parent's place makes creating the subfolder fail whatever rights the
  // test runs with.
  write_text(env.scratch() / "file", "x");
  auto r = session_set_download_dir(*core, env.scratch() / "file" / "sub");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::Io);
  EXPECT_TRUE(r.error().text.starts_with("create download dir: ")) << r.error().text;
  EXPECT_EQ(download_dir(*core), good);
  EXPECT_EQ(session_dir_names(good), std::vector<std::string>{}) << "the write probe stayed behind";
}

// A receiver killed while it copied a file in from another file system left
// its temporary file in the download folder; setting the folder up removes it.
TEST(CoreSessionDownloadDir, CopiesLeftByDeadProcessesGoWhenTheFolderIsSet) {
  SessionEnv env;
  auto core = env.open();
  ASSERT_TRUE(core);
  const fs::path folder = env.scratch() / "downloads";
  fs::create_directories(folder);
  const std::string dead = ".film.mkv.tmp." + std::to_string(qv::session::testing::reaped_child_pid()) + ".42";
  const std::string live = ".song.ogg.tmp.1.42";  // pid 1 is always alive
  for (const auto& name : {dead, live, std::string("film.mkv")}) write_text(folder / name, "x");
  ASSERT_TRUE(session_set_download_dir(*core, folder).has_value());
  // The dead writer's copy is gone, while the live writer's and the finished file stay. The dot
  // sorts before letters, so the temporary name comes first.
  EXPECT_EQ(session_dir_names(folder), (std::vector<std::string>{live, "film.mkv"}));
}

}  // namespace
}  // namespace qv::session

namespace qv::session {
namespace {

TEST(CoreSessionOpen, TemporaryFilesOfDeadWritersAreRemovedAndLiveOnesKept) {
  SessionEnv env;
  env.provision_account();
  const std::string dead = std::to_string(qv::session::testing::reaped_child_pid());
  // The leftovers get the real keystore's bytes, so one left behind would be a further copy of the
  // sealed store.
  const std::string sealed = read_text(env.data_dir() / "keystore.bin");
  std::vector<std::string> doomed;
  for (const char* name : {"keystore.bin", "self_cert.bin", "account_id.bin", "roster.bin", "rotations.bin",
                           "app_settings.json", "transfer_history.json", "server_link.json"}) {
    doomed.push_back("." + std::string(name) + ".tmp." + dead + ".12345");
    write_text(env.data_dir() / doomed.back(), sealed);
  }
  const std::string live = ".keystore.bin.tmp.1.777";  // pid 1 is always alive
  write_text(env.data_dir() / live, sealed);
  ASSERT_TRUE(env.open());
  for (const auto& name : doomed) EXPECT_FALSE(fs::exists(env.data_dir() / name)) << name;
  EXPECT_TRUE(fs::exists(env.data_dir() / live));

  // The local wipe removes every one of them, even without an open first.
  write_text(env.data_dir() / doomed[0], sealed);
  // This open sweeps the dead writer's file again, so it is written once more below, while the
  // session is up, for the wipe to find.
  auto core = env.open();
  write_text(env.data_dir() / doomed[0], sealed);
  ASSERT_TRUE(identity::wipe_local_identity(core->identity_context(), core->wipe_participants(),
                                            identity::WipeCause::SignOut)
                  .has_value());
  EXPECT_FALSE(fs::exists(env.data_dir() / doomed[0]));
  // Here the wipe goes further than an open: it also takes the temporary file whose writer is
  // still alive.
  EXPECT_FALSE(fs::exists(env.data_dir() / live));
}

}  // namespace

TEST(CoreSessionOpen, RegistersAnAwdlBridgeIntoItsOwnListeners) {
  // The registry is shared by the whole process; emptying it first means a bridge found later was
  // registered by this open and not by an earlier test.
  platform::awdl_registry().set_bridge(nullptr);
  SessionEnv env;
  auto core = env.open();
  ASSERT_TRUE(core);
  auto bridge = std::dynamic_pointer_cast<awdl_mux::CoreAwdlBridge>(platform::awdl_registry().bridge());
  ASSERT_NE(bridge, nullptr);
  // Control and data differ only in the last digit of the port, so the pair of checks also catches
  // the two being swapped.
  EXPECT_EQ(bridge->local_listeners().control, (ports::SocketAddr{"127.0.0.1", 53318}));
  EXPECT_EQ(bridge->local_listeners().data, (ports::SocketAddr{"127.0.0.1", 53317}));
}

}  // namespace qv::session
