// Any text as a line of the error journal: the reader that follows the JSON
// reader's events gives the entry the line's whole document gives.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/obs/journal/journal_line_reader.h"
#include "fuzz/fuzz_check.h"

namespace {

bool same(const qv::obs::ErrorJournalRecord& a, const qv::obs::ErrorJournalRecord& b) {
  return a.ts == b.ts && a.lvl == b.lvl && a.action == b.action && a.reason == b.reason && a.ctx == b.ctx &&
         a.sup == b.sup && a.state == b.state && a.code == b.code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const auto read = qv::obs::journal_record_of_line(line);
  const auto document = qv::obs::journal_record_of_line_document(line);
  QV_FUZZ_CHECK(read.has_value() == document.has_value());
  if (read) QV_FUZZ_CHECK(same(*read, *document));
  return 0;
}
