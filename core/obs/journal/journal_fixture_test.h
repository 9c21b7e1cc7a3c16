// A fresh journal state per test: a stepped clock and a temporary journal folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/obs/journal/journal_config.h"
#include "core/obs/journal/journal_reader.h"
#include "core/obs/journal/journal_testing.h"
#include "core/obs/metrics.h"
#include "testing/manual_clock.h"
#include "testing/temp_dir.h"

namespace qv::obs {

// Tests derive from this to write into a folder of their own and read the files back as records,
// lines or raw text. The journal state is process-wide, so it is reset both before and after each
// test.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come first: the reset also clears the clock and the directory set below.
    qv::obs::testing::reset_journals();
    qv::obs::testing::set_journal_clock(&clock_);
    set_journal_dir(dir_.path());
  }
  // Runs before the members are destroyed, so the journals drop their pointer to `clock_` while it
  // still exists.
  void TearDown() override { qv::obs::testing::reset_journals(); }

  std::filesystem::path error_path() const { return dir_ / "error-journal.jsonl"; }
  std::filesystem::path trace_path() const { return dir_ / "trace-journal.jsonl"; }
  std::vector<ErrorJournalRecord> entries() const { return parse_journal_entries(error_path()); }

  // A file that cannot be opened reads as an empty text.
  static std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::vector<std::string> lines_of(const std::filesystem::path& p) {
    std::vector<std::string> out;
    std::stringstream ss(read_file(p));
    for (std::string line; std::getline(ss, line);) out.push_back(line);
    return out;
  }
  // The permission bits only; 0 also when the file cannot be examined.
  static unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
  }
  static std::uint64_t counter(std::string_view name) { return metrics_counter(name)->load(); }

  qv::testing::ManualClock clock_;
  qv::testing::TempDir dir_;
};

}  // namespace qv::obs
