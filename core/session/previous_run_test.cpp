/*
 * Runs the check on journal files written by hand in a temporary directory and counts the parsed
 * entries before and after. Cases that expect a report run the check twice, to show that the first
 * report silences the second.
 */
#include "core/session/previous_run.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/obs/journal/journal_config.h"
#include "core/obs/journal/journal_reader.h"
#include "core/obs/journal/journal_testing.h"
#include "testing/temp_dir.h"

namespace qv::session {
namespace {

// Builds one complete journal line, newline included. Both arguments are pasted in unescaped, so
// they must hold no quotes or backslashes.
std::string line(const char* action, const char* reason) {
  return std::string(R"({"ts":1,"lvl":"crash","action":")") + action + R"(","reason":")" + reason +
         R"(","ctx":[],"sup":0})" "\n";
}

TEST(PreviousRunCheck, ReportsAPanicLeftLastInTheFileOrItsCopy) {
  struct Case {
    const char* name;
    std::string current;  // contents of error-journal.jsonl ("-": no file)
    std::string rotated;  // contents of the ".1" copy
    // nullopt means the check must leave the entry count unchanged.
    std::optional<std::string> reported_reason;
  };
  const Case cases[] = {
      {"panic last", line("qv::svc::a", "w") + line("panic", "boom @ a.cpp:1:2"), "-", "boom @ a.cpp:1:2"},
      {"panic followed by another entry", line("panic", "boom") + line("qv::svc::a", "later"), "-", std::nullopt},
      {"torn line after the panic is skipped", line("panic", "boom") + R"({"ts":2,"lv)", "-", "boom"},
      {"empty file falls back to the copy", "", line("panic", "old"), "old"},
      {"missing file falls back to the copy", "-", line("panic", "old"), "old"},
      {"the file's last entry decides, not the copy", line("qv::svc::a", "fine"), line("panic", "old"), std::nullopt},
      {"no journal at all", "-", "-", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The journal directory outlives a loop pass, so it is cleared before the next case sets its
    // own.
    obs::testing::reset_journals();
    qv::testing::TempDir dir;
    const auto path = dir / "error-journal.jsonl";
    // "-" creates no file while "" creates an empty one; these are two separate ways to reach the
    // copy.
    if (c.current != "-") std::ofstream(path, std::ios::binary) << c.current;
    if (c.rotated != "-") std::ofstream(path.string() + ".1", std::ios::binary) << c.rotated;
    obs::set_journal_dir(dir.path());
    // Counts the current file alone: 0 for the copy cases, 1 for the torn one. There the report
    // must still parse as a second entry although the file ends without a newline.
    const std::size_t before = obs::parse_journal_entries(path).size();
    check_previous_run();
    auto after = obs::parse_journal_entries(path);
    if (c.reported_reason) {
      ASSERT_EQ(after.size(), before + 1);
      EXPECT_EQ(after.back().action, "previous-run-crashed");
      EXPECT_EQ(after.back().reason, "previous run ended in a panic: " + *c.reported_reason);
      check_previous_run();
      EXPECT_EQ(obs::parse_journal_entries(path).size(), before + 1);
    } else {
      EXPECT_EQ(after.size(), before);
    }
  }
  obs::testing::reset_journals();
  check_previous_run();  // no directory: nothing to read, nothing written
}

}  // namespace
}  // namespace qv::session
