/*
 * Loads a whole journal file and cuts it into lines, either forwards for all entries or backwards
 * for the newest ones. Empty lines and lines that give no record are skipped, and an unreadable
 * file counts as empty.
 */
#include "core/obs/journal/journal_reader.h"
#include "core/identity/files/read_whole_file.h"
#include "core/obs/journal/journal_line_reader.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <string_view>

namespace qv::obs {

std::vector<ErrorJournalRecord> parse_journal_entries(const std::filesystem::path& path) try {
  std::vector<ErrorJournalRecord> out;
  const auto bytes = identity::read_whole_file(path);
  if (!bytes) return out;
  // `rest` and the lines cut from it point into `bytes`, which must stay alive through the loop.
  std::string_view rest(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty()) {
      if (auto r = journal_record_of_line(line)) out.push_back(std::move(*r));
    }
    // The last line may lack its newline; it has been read by now.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return out;
} catch (...) {
  return {};  // out of memory on a huge file: as if unreadable
}

// Hands over the last entry first and counts only lines that gave a record. Unlike the two
// functions that return vectors, it lets exceptions through, those of `take` included.
std::size_t visit_newest_journal_entries(const std::filesystem::path& path, std::size_t n,
                                         const std::function<void(ErrorJournalRecord&&)>& take) {
  std::size_t handed = 0;
  if (n == 0) return handed;
  const auto bytes = identity::read_whole_file(path);
  if (!bytes) return handed;
  std::string_view rest(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  while (!rest.empty() && handed < n) {
    // For "a\nb\n" the first round finds the final newline and an empty line, the next two give
    // "b" and "a".
    const std::size_t nl = rest.rfind('\n', rest.size() - 1);
    const std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    if (!line.empty()) {
      if (auto r = journal_record_of_line(line)) {
        take(std::move(*r));
        ++handed;
      }
    }
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
  }
  return handed;
}

std::vector<ErrorJournalRecord> parse_newest_journal_entries(const std::filesystem::path& path, std::size_t n) try {
  std::vector<ErrorJournalRecord> out;
  visit_newest_journal_entries(path, n, [&](ErrorJournalRecord&& r) { out.push_back(std::move(r)); });
  return out;
} catch (...) {
  return {};  // out of memory on a huge file: as if unreadable
}

}  // namespace qv::obs
