// Crashes of a child process: each kind leaves one "panic" entry, and the next
// open's previous-run check reports it exactly once.
#include "core/obs/journal/crash.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>

#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "core/obs/fatal.h"
#include "core/obs/journal/journal_fixture_test.h"
#include "core/obs/log.h"
#include "core/obs/log_setup.h"
#include "core/session/previous_run.h"
#include "testing/child_process.h"

namespace qv::obs {
namespace {

// The parent passes the crash mode and the journal directory to the child through these two
// variables, and CrashBody skips itself when either is missing.
constexpr const char* kModeVar = "QV_TEST_CHILD_CRASH";
constexpr const char* kDirVar = "QV_TEST_CHILD_DIR";

// "…/crash_test.cpp:<line>:<column>": where a fatal check in this file stopped.
bool is_line_of_this_file(std::string_view where) {
  constexpr std::string_view kFile = "crash_test.cpp:";
  // The last occurrence is taken, so directories in front of the file name do not matter:
  // "src/crash_test.cpp:92:30" leaves "92:30", which splits into "92" and "30".
  const auto at = where.rfind(kFile);
  if (at == std::string_view::npos) return false;
  const std::string_view line_col = where.substr(at + kFile.size());
  const auto colon = line_col.find(':');
  auto digits = [](std::string_view s) {
    // The empty check is needed because find_first_not_of returns npos for an empty string too, so
    // ":5" would otherwise pass.
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  return colon != std::string_view::npos && digits(line_col.substr(0, colon)) && digits(line_col.substr(colon + 1));
}

// Not a test of its own: the body the crash tests run in a child process.
TEST(ChildProcess, CrashBody) {
  const char* mode_env = std::getenv(kModeVar);
  const char* dir = std::getenv(kDirVar);
  if (mode_env == nullptr || dir == nullptr) GTEST_SKIP() << "runs only as the child of the crash tests";
  // Logging comes first because it installs the crash hook; the directory must be set before the
  // crash, or there is no file for the entry.
  init_logging();
  set_journal_dir(dir);
  enable_trace_journal_file();
  // This warning becomes the first journal line and also the oldest context line of the crash
  // entry, and the parent checks both.
  log::warn("qv::svc::child", "before the crash");
  const std::string mode = mode_env;
  if (mode == "abort") std::abort();
  if (mode == "throw") throw std::runtime_error("child failed: " + std::to_string(42));
  if (mode == "throw-int") throw 42;
  // The exception leaves the thread's function, so std::terminate runs on the worker while the
  // main thread waits in join.
  if (mode == "throw-in-thread") std::thread([] { throw std::logic_error("worker gave up"); }).join();
  if (mode == "segv") {
    // A PROT_NONE page faults on any access, and the volatile write keeps the compiler from
    // dropping the store.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *static_cast<volatile int*>(page) = 1;
  }
  if (mode == "fatal") fatal("broken invariant");
  // Reached for a mode that matches no branch; the child then ends without a signal and the
  // parent's killed_by check fails.
  FAIL() << "unknown mode " << mode;
}

class CrashTest : public JournalTest {};

// For each mode, runs CrashBody in a child with its own directory, checks how it died and what it
// wrote, and then plays the next open in the parent on the same files.
TEST_F(CrashTest, EachKindLeavesOnePanicEntryReportedOnceByTheNextOpen) {
  struct Case {
    const char* mode;
    int signal;
    std::string reason;
    bool then_line_of_this_file = false;  // `reason` is a prefix, a source line follows
  };
  const Case cases[] = {
      {"abort", SIGABRT, "aborted @ signal SIGABRT"},
      {"throw", SIGABRT, "child failed: 42 @ uncaught exception"},
      {"throw-int", SIGABRT, "panic payload is not a string @ uncaught exception"},
      {"throw-in-thread", SIGABRT, "worker gave up @ uncaught exception"},
      {"segv", SIGSEGV, "segmentation fault @ signal SIGSEGV"},
      {"fatal", SIGABRT, "broken invariant @ ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    qv::testing::TempDir child_dir;
    // The address sanitizer catches SIGSEGV itself unless told not to.
    std::string asan = "handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:handle_abort=0";
    // The settings are appended after inherited ones, because for a repeated flag the later value
    // wins.
    if (const char* prior = std::getenv("ASAN_OPTIONS")) asan = std::string(prior) + ":" + asan;
    auto r = qv::testing::run_self_as_child(
        "ChildProcess.CrashBody",
        {{kModeVar, c.mode}, {kDirVar, child_dir.path().string()}, {"ASAN_OPTIONS", asan}});
    // The hook must not swallow the crash: the child still has to die of the signal it would have
    // had without it.
    EXPECT_TRUE(r.killed_by(c.signal)) << "status " << r.status << "\n" << r.err;

    auto journal = parse_journal_entries(child_dir / "error-journal.jsonl");
    ASSERT_EQ(journal.size(), 2u) << r.err;  // the warning, then exactly one crash entry
    // A copy, since `journal` is read anew below while the crash's reason is still needed for the
    // comparison at the end.
    const ErrorJournalRecord crash = journal.back();
    EXPECT_EQ(crash.action, "panic");
    EXPECT_EQ(crash.lvl, "crash");
    EXPECT_EQ(crash.sup, 0u);
    if (c.then_line_of_this_file) {
      EXPECT_TRUE(crash.reason.starts_with(c.reason) && is_line_of_this_file(crash.reason.substr(c.reason.size())))
          << crash.reason;
    } else {
      EXPECT_EQ(crash.reason, c.reason);
    }
    ASSERT_FALSE(crash.ctx.empty());
    // The two spaces are the separator and the padding of "warn" to five characters.
    EXPECT_NE(crash.ctx.front().find("  warn qv::svc::child before the crash"), std::string::npos);
    // The crash is put in the ring before the journal line is built, so it is the newest line of
    // its own context.
    EXPECT_NE(crash.ctx.back().find("crash panic " + crash.reason), std::string::npos);

    // The trace file got the crash line from the crashing thread.
    bool traced = false;
    for (const auto& line : lines_of(child_dir / "trace-journal.jsonl")) {
      traced |= line.find(R"("lvl":"crash","t":"panic","m":)") != std::string::npos;
    }
    EXPECT_TRUE(traced);

    set_journal_dir(child_dir.path());
    session::check_previous_run();
    session::check_previous_run();  // the report is now the last entry: nothing more
    journal = parse_journal_entries(child_dir / "error-journal.jsonl");
    // The warning, the crash and one report; a second report would make it four.
    ASSERT_EQ(journal.size(), 3u);
    EXPECT_EQ(journal.back().action, "previous-run-crashed");
    EXPECT_EQ(journal.back().lvl, "warn");
    EXPECT_EQ(journal.back().sup, 0u);
    EXPECT_EQ(journal.back().reason, "previous run ended in a panic: " + crash.reason);
  }
}

TEST(CrashMessage, JoinsPayloadAndLocation) {
  EXPECT_EQ(crash_message("boom", "src/a.cpp:10:5"), "boom @ src/a.cpp:10:5");
}

}  // namespace
}  // namespace qv::obs
