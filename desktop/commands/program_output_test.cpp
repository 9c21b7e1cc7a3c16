/*
 * Runs real shell scripts through the program runner to check what counts as an answer, and what
 * happens to a program that outlives its time limit. The device name is tested separately with a
 * fake runner, so its result does not depend on the machine.
 */
#include "desktop/commands/program_output.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>

#include "testing/temp_dir.h"

namespace qv::desktop {
namespace {

// The cases cover trimming, repair of invalid bytes, blank output, a non-zero exit, death by
// signal and a program that cannot start.
TEST(RunProgramOutput, TrimsAndRefusesFailures) {
  EXPECT_EQ(run_program_output("/bin/sh", {"-c", "printf '  My Box \\n'"}), "My Box");
  // Octal 377 is the byte 0xFF, which is never valid UTF-8 and becomes the three bytes of U+FFFD.
  // The expected literal is split because `b` would otherwise be read as part of the hex escape.
  EXPECT_EQ(run_program_output("/bin/sh", {"-c", "printf 'a\\377b'"}), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(run_program_output("/bin/sh", {"-c", "printf ' \\n\\t'"}), std::nullopt);
  // The text is dropped along with the failed status, even though it was printed in full.
  EXPECT_EQ(run_program_output("/bin/sh", {"-c", "echo name; exit 3"}), std::nullopt);
  EXPECT_EQ(run_program_output("/bin/sh", {"-c", "kill -9 $$"}), std::nullopt);
  EXPECT_EQ(run_program_output("/nonexistent/program", {}), std::nullopt);
}

// A program still running at the bound is killed and gives no text, whether
// it keeps its output open or has closed it; it is gone when the call returns.
TEST(RunProgramOutput, KillsAProgramPastItsBound) {
  qv::testing::TempDir dir;
  const std::filesystem::path pid_file = dir.path() / "pid";
  // The first script keeps its output open while sleeping; the second closes it, so only the wait
  // for the program's end can run into the limit.
  for (std::string script : {"echo early; exec sleep 30", "printf early; exec >&-; exec sleep 30"}) {
    SCOPED_TRACE(script);
    std::filesystem::remove(pid_file);
    // `exec` keeps the process id, so the id the shell writes is also that of the sleep that
    // replaces it.
    const std::string line = "echo $$ >" + pid_file.string() + "; " + script;
    EXPECT_EQ(run_program_output("/bin/sh", {"-c", line}, std::chrono::milliseconds(200)), std::nullopt);
    std::ifstream f(pid_file);
    pid_t pid = 0;
    if (!(f >> pid)) continue;  // killed before it wrote its id: nothing more to see
    // Signal 0 only checks that the process exists. An ended child not yet waited for would still
    // be found, so ESRCH shows it was reaped as well as killed.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}

TEST(OsDeviceName, FallsBackInOrder) {
  struct Case {
    std::optional<std::string> pretty;
    std::optional<std::string> host;
    std::string want;
  };
  // For ".hidden" the first dot is at position 0, so the name is cut to nothing, and that empty
  // name is returned instead of "Linux".
  for (const auto& c : std::vector<Case>{{"Ann's Laptop", "ann.example.com", "Ann's Laptop"},
                                         {std::nullopt, "ann.example.com", "ann"},
                                         {std::nullopt, "plain", "plain"},
                                         {std::nullopt, ".hidden", ""},
                                         {std::nullopt, std::nullopt, "Linux"}}) {
    std::vector<std::string> asked;
    auto run = [&](const std::string& p, const std::vector<std::string>& a) -> std::optional<std::string> {
      asked.push_back(p + (a.empty() ? "" : " " + a[0]));
      return p == "/usr/bin/hostnamectl" ? c.pretty : c.host;
    };
    EXPECT_EQ(os_device_name(run), c.want);
    // The pretty name is asked for first in every case, even when it has none to give.
    EXPECT_EQ(asked.front(), "/usr/bin/hostnamectl --pretty");
  }
}

}  // namespace
}  // namespace qv::desktop
