// The error journal across two runs of the command host on one data folder:
// what the front end appended in the first is read back by the second.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/qv-invoke/invoke_process.h"
#include "testing/temp_dir.h"

namespace qv::testing {
namespace {

// The answer is the last line of a call, as events may precede it; lines must not be empty.
nlohmann::json answer(const std::vector<std::string>& lines) {
  return nlohmann::json::parse(lines.back(), nullptr, false);
}

TEST(InvokeJournal, TheFrontEndsEntriesOfOneRunAreReadByTheNext) {
  TempDir home;
  {
    // The scope ends the first host before the second opens the same folder, so the entries can
    // only come from what was kept there.
    InvokeProcess first(home.path());
    EXPECT_EQ(answer(first.call(1, "error_journal_path"))["ok"], nullptr) << "no journal before the core opens";
    ASSERT_TRUE(answer(first.call(2, "new_core")).contains("ok"));
    EXPECT_EQ(answer(first.call(3, "error_journal_append", R"({"level":"CRASH","tag":"ui","message":"boom"})"))["ok"],
              nullptr);
    EXPECT_EQ(answer(first.call(4, "error_journal_append", R"({"level":"Warning","tag":"ui","message":"careful"})"))["ok"],
              nullptr);
    EXPECT_EQ(first.finish(), 0);
  }
  InvokeProcess second(home.path());
  ASSERT_TRUE(answer(second.call(1, "new_core")).contains("ok"));
  const auto path = answer(second.call(2, "error_journal_path"))["ok"];
  ASSERT_TRUE(path.is_string());
  EXPECT_EQ(std::filesystem::path(path.get<std::string>()).filename(), "error-journal.jsonl");
  // rfind with position 0 matches only at the start, so 0 means the journal lies under this test's
  // own folder.
  EXPECT_EQ(std::filesystem::path(path.get<std::string>()).string().rfind(home.path().string(), 0), 0u);
  const auto rows = answer(second.call(3, "error_journal_read", R"({"limit":50})"))["ok"];
  ASSERT_TRUE(rows.is_array());
  std::vector<std::string> ours;
  for (const auto& r : rows) {
    // Keeps only the rows appended above, whose tag "ui" is read back as the action
    // "qv::client::ui" and whose message is the reason.
    if (r["action"] == "qv::client::ui") ours.push_back(r["level"].get<std::string>() + " " + r["reason"].get<std::string>());
  }
  // Newest first, with the levels normalised: "Warning" became "warn" and "CRASH" became "crash".
  EXPECT_EQ(ours, (std::vector<std::string>{"warn careful", "crash boom"})) << rows.dump();
}

}  // namespace
}  // namespace qv::testing
