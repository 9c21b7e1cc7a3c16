// Reading the error journal back (the core open's previous-run check and the
// front end's journal view).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qv::obs {

struct ErrorJournalRecord {
  std::int64_t ts = 0;
  std::string lvl;
  std::string action;
  std::string reason;
  std::vector<std::string> ctx;
  std::optional<std::uint32_t> sup;
  std::optional<nlohmann::json> state;
  // Never written by this program; kept when present. A number is given as
  // "E-" and at least four upper-case hex digits.
  std::optional<std::string> code;
};

// The entries of the file at `path` in file order: every line that is a JSON
// object with an integer `ts` and text `lvl`, `action` and `reason`. Lines that
// do not parse (a line torn by a crash, for instance) are skipped, as are
// optional members of the wrong type. A file that cannot be read gives none.
std::vector<ErrorJournalRecord> parse_journal_entries(const std::filesystem::path& path);

// The newest `n` of those entries, newest first. The lines are parsed from the
// file's end, so a full journal costs what is kept, not its whole length.
std::vector<ErrorJournalRecord> parse_newest_journal_entries(const std::filesystem::path& path, std::size_t n);
// The same entries handed to `take` one at a time as they are read, so a
// reader that writes each one out holds only one; the number handed.
std::size_t visit_newest_journal_entries(const std::filesystem::path& path, std::size_t n,
                                         const std::function<void(ErrorJournalRecord&&)>& take);

}  // namespace qv::obs
