// Names the logging set-up and the journals freeze for the life of the product:
// the filter variable users set, the journal file names the next start reads,
// and the targets of the journals' own lines.
#pragma once

#include <string_view>

namespace qv::obs::names {

// The environment variable holding the text output's filter directives.
inline constexpr char kLogFilterEnv[] = "QV_LOG";
// The directives used when the variable is unset or any of its directives is malformed.
inline constexpr std::string_view kDefaultLogDirectives = "qv=info,qv_core=info,warn";

// The desktop program's module prefix; its events count as own events.
inline constexpr std::string_view kDesktopModulePrefix = "quorvane_desktop";

inline constexpr std::string_view kErrorJournalFile = "error-journal.jsonl";
inline constexpr std::string_view kTraceJournalFile = "trace-journal.jsonl";

// The trace journal's writer thread (Linux keeps its first 15 bytes).
inline constexpr std::string_view kTraceWriterThread = "qv-journal-trace";

// Target of the trace journal's own rotation line; target of crash entries.
inline constexpr std::string_view kJournalTarget = "qv::obs::journal";
inline constexpr std::string_view kPanicTarget = "panic";

// Actions of the error journal entries the crash path and the next start write.
inline constexpr std::string_view kPanicAction = "panic";
inline constexpr std::string_view kPreviousRunCrashedAction = "previous-run-crashed";

}  // namespace qv::obs::names
