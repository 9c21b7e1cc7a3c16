/*
 * Drives the journal commands by name through a shell and checks both the JSON they answer and the
 * entries that reach the journal files. Reading tests write journal lines straight to disk, torn
 * ones included, and then ask for the newest. Writing tests send front-end entries and crashes,
 * and move the fixture's clock forward to get past suppression. The crash count is shared by the
 * whole process, so set-up clears it before each test.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/obs/journal/journal_fixture_test.h"
#include "core/obs/journal/journal_ring.h"
#include "desktop/commands/desktop_shell.h"
#include "desktop/commands/journal_rows.h"
#include "testing/command_probe.h"
#include "testing/recording_app_handle.h"

namespace qv::desktop {
namespace detail_journal_commands_test {

using qv::testing::call;

class JournalCommands : public obs::JournalTest {
 protected:
  // The crash count outlives a test; without the reset, crashes from an earlier test would use up
  // the eight straight writes that later ones count on.
  void SetUp() override {
    obs::JournalTest::SetUp();
    detail::reset_client_crash_count();
  }
  // `n` valid lines "{prefix}{i}" with ts i, into `path`.
  static void write_entries(const std::filesystem::path& path, const std::string& prefix, int n) {
    // Append mode lets a test add entries behind lines already in the file, such as a torn one.
    std::ofstream out(path, std::ios::app);
    for (int i = 0; i < n; ++i) {
      out << nlohmann::json{{"ts", i}, {"lvl", "warn"}, {"action", "a"}, {"reason", prefix + std::to_string(i)},
                            {"ctx", nlohmann::json::array()}, {"sup", 0}}
                 .dump()
          << "\n";
    }
  }
  // The reasons in the order the command answers them, newest first.
  std::vector<std::string> reasons(std::uint32_t limit) {
    const auto rows = nlohmann::json::parse(call(shell_, "error_journal_read", R"({"limit":)" + std::to_string(limit) + "}").json);
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["reason"]);
    return out;
  }
  std::vector<std::string> levels_written() {
    std::vector<std::string> out;
    for (const auto& e : entries()) out.push_back(e.lvl);
    return out;
  }
  std::string append(const std::string& level, const std::string& tag = "ui", const std::string& message = "m") {
    return call(shell_, "error_journal_append",
                nlohmann::json{{"level", level}, {"tag", tag}, {"message", message}}.dump())
        .json;
  }

  DesktopShell shell_{std::make_shared<qv::testing::RecordingAppHandle>()};
};

TEST_F(JournalCommands, ReadTakesTheNewestAcrossTheRotatedCopy) {
  const auto rotated = std::filesystem::path(error_path().string() + ".1");
  write_entries(rotated, "old", 10);
  write_entries(error_path(), "cur", 3);
  EXPECT_EQ(call(shell_, "error_journal_read", R"({"limit":0})").json, "[]");
  // The current file gives its three entries, leaving 5 - 3 = 2 places, which the newest two of
  // the rotated copy fill.
  EXPECT_EQ(reasons(5), (std::vector<std::string>{"cur2", "cur1", "cur0", "old9", "old8"}));
  // A limit above what exists is no error: 3 current and 10 rotated entries give 13 rows.
  EXPECT_EQ(reasons(100).size(), 13u);
  // A torn line is skipped without ending the read.
  std::ofstream(error_path(), std::ios::app) << "{\"ts\":5,\"lvl\n";
  // Seventeen more make 3 + 17 = 20 valid entries in the current file, the number the limit of 21
  // below relies on.
  write_entries(error_path(), "late", 17);
  EXPECT_EQ(reasons(5), (std::vector<std::string>{"late16", "late15", "late14", "late13", "late12"}));
  // A last line torn by a crash, without its line feed, is skipped too.
  std::ofstream(error_path(), std::ios::app) << "{\"ts\":9,\"lvl\":\"warn\",\"act";
  EXPECT_EQ(reasons(2), (std::vector<std::string>{"late16", "late15"}));
  const auto all = reasons(21);
  EXPECT_EQ(all.back(), "old9") << "20 current entries leave one place for the rotated copy";
  // A negative limit is refused with a plain JSON string, hence the leading quote; rfind from
  // position 0 checks the prefix alone.
  EXPECT_EQ(call(shell_, "error_journal_read", R"({"limit":-1})").json.rfind("\"invalid args `limit`", 0), 0u);
}

TEST_F(JournalCommands, ARowCarriesEveryFieldAndTheCodeAsText) {
  // The first line sets every field, and its code 26 is hex 1A, shown as E-001A. The second leaves
  // out ctx, sup and code, which must come back as an empty list, 0 and null.
  std::ofstream(error_path())
      << R"({"ts":1700000000001,"lvl":"error","action":"qv::x","reason":"r","ctx":["l1","l2"],"sup":3,"code":26})" "\n"
      << R"({"ts":2,"lvl":"warn","action":"b","reason":"s"})" "\n";
  EXPECT_EQ(call(shell_, "error_journal_read", R"({"limit":2})").json,
            R"([{"ts_ms":2,"level":"warn","action":"b","reason":"s","context_lines":[],"suppressed":0,"code":null},)"
            R"({"ts_ms":1700000000001,"level":"error","action":"qv::x","reason":"r","context_lines":["l1","l2"],)"
            R"("suppressed":3,"code":"E-001A"}])");
  EXPECT_EQ(error_journal_rows_json(std::nullopt, 5), "[]");
  EXPECT_EQ(call(shell_, "error_journal_path").json, nlohmann::json(error_path().string()).dump());
}

TEST_F(JournalCommands, TheFrontEndsLevelNamesMapToTheJournalsLevels) {
  struct Case {
    const char* level;
    const char* written;  // nullptr: not in the error journal
  };
  // Names are compared without regard to case. An unknown or empty name counts as error, so a
  // mistyped level is still recorded, while info and below stay out at the level in force here.
  const Case cases[] = {{"CRASH", "crash"}, {"Warning", "warn"}, {"WARN", "warn"},  {"fatal", "error"},
                        {"", "error"},      {"info", nullptr},   {"debug", nullptr}, {"TRACE", nullptr}};
  for (const auto& c : cases) {
    const std::size_t before = entries().size();
    EXPECT_EQ(append(c.level, "t", std::string("msg ") + c.level), "null");
    const auto now = entries();
    if (c.written == nullptr) {
      EXPECT_EQ(now.size(), before) << c.level;
      continue;
    }
    ASSERT_EQ(now.size(), before + 1) << c.level;
    EXPECT_EQ(now.back().lvl, c.written) << c.level;
    EXPECT_EQ(now.back().action, "qv::client::t") << c.level;
    clock_.advance(6000);  // past the log slot's suppression
  }
  EXPECT_NE(call(shell_, "error_journal_append", R"({"level":"warn","tag":"t"})").json.find("missing required key message"),
            std::string::npos);
}

TEST_F(JournalCommands, TheFirstEightCrashesAreWrittenStraightAndLaterOnesAreSuppressedAndCounted) {
  // Reports are numbered from 0, so 0 to 7 are written directly and 8 is the first to go through
  // the suppression slot.
  for (int i = 0; i < 10; ++i) append("crash", "ui", "same");
  EXPECT_EQ(entries().size(), 9u) << "eight straight, the ninth through the empty slot, the tenth suppressed";
  clock_.advance(5000);
  append("crash", "ui", "same");
  const auto e = entries();
  ASSERT_EQ(e.size(), 10u);
  // The entry written after the wait carries the count of what was held back before it: the tenth
  // report alone, so 1.
  EXPECT_EQ(e.back().sup, 1u);
  for (const auto& entry : e) EXPECT_EQ(entry.lvl, "crash");
}

TEST_F(JournalCommands, LevelOffKeepsTheFrontEndsLinesToTheTraceJournalButNotItsCrashes) {
  EXPECT_EQ(call(shell_, "journal_level").json, R"("warn")");
  // An unknown level name is still answered with null; the unchanged level read back next is the
  // one sign that it was ignored.
  EXPECT_EQ(call(shell_, "set_journal_level", R"({"level":"verbose"})").json, "null");
  EXPECT_EQ(call(shell_, "journal_level").json, R"("warn")");
  EXPECT_EQ(call(shell_, "set_journal_level", R"({"level":"INFO"})").json, "null");
  EXPECT_EQ(call(shell_, "journal_level").json, R"("info")");
  EXPECT_EQ(call(shell_, "set_journal_level", R"({"level":"off"})").json, "null");
  // Sizes are compared with this starting count, because earlier lines may already be in the ring.
  const std::size_t ring_before = obs::journal_ring().size();
  append("error", "ui", "e");
  append("warn", "ui", "w");
  EXPECT_TRUE(entries().empty());
  EXPECT_EQ(obs::journal_ring().size(), ring_before + 2) << "both still reach the trace journal's ring";
  // A crash skips the levelled log path: it is pushed to the ring and, being among the first
  // eight, written directly to the error journal, so level off does not hold it back.
  append("crash", "ui", "c");
  ASSERT_EQ(levels_written(), (std::vector<std::string>{"crash"}));
  EXPECT_EQ(obs::journal_ring().size(), ring_before + 3);
}

}  // namespace detail_journal_commands_test
}  // namespace qv::desktop
