/*
 * Turns a panic left at the end of the error journal into a warning entry in the current file.
 */
#include "core/session/previous_run.h"

#include <string>

#include "core/obs/journal/error_journal.h"
#include "core/obs/journal/journal_config.h"
#include "core/obs/journal/journal_entry.h"
#include "core/obs/journal/journal_reader.h"
#include "core/obs/log_names.h"

namespace qv::session {

// The try covers the whole body, so a failed read or write also ends here quietly.
void check_previous_run() try {
  std::optional<std::filesystem::path> path = obs::journal_file_path();
  if (!path) return;
  std::vector<obs::ErrorJournalRecord> entries = obs::parse_journal_entries(*path);
  if (entries.empty()) entries = obs::parse_journal_entries(path->string() + ".1");
  if (entries.empty() || entries.back().action != obs::names::kPanicAction) return;
  const std::string reason = "previous run ended in a panic: " + entries.back().reason;
  // Goes to the current file even if the panic came from the copy, which is then no longer
  // consulted.
  obs::error_journal_write_entry(obs::names::kPreviousRunCrashedAction, reason, "warn", 0,
                                 static_cast<std::int64_t>(obs::journal_clock().unix_ms()));
} catch (...) {
  // The check never fails the open.
}

}  // namespace qv::session
