// The front end's view of the error journal: its newest entries as rows, and
// the entries the front end appends of its own (its log lines and crashes).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qv::desktop {

// The newest `limit` entries, newest first, as a JSON array of rows
// {ts_ms, level, action, reason, context_lines, suppressed, code}. The
// rotated copy ("error-journal.jsonl.1") is read only when the current file
// holds fewer than `limit`; its entries count as older. No journal: "[]".
std::string error_journal_rows_json(const std::optional<std::filesystem::path>& journal, std::uint32_t limit);

// One entry of the front end under the target "qv::client::{tag}". "crash"
// (any case) is a crash report: always into the trace journal and, whatever
// the journal level, into the error journal, the first eight of the process
// straight and later ones through the client crash slot's suppression. Other
// levels go through the log path: TRACE, DEBUG, INFO, WARN or WARNING (any
// case), everything else counting as an error.
void append_client_journal_entry(std::string_view level, std::string_view tag, std::string_view message);

namespace detail {
// The process's count of crash reports, for tests that start over.
void reset_client_crash_count();
}  // namespace detail

}  // namespace qv::desktop
