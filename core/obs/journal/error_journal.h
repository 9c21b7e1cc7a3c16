// The error journal: "error-journal.jsonl" in the journal directory, one JSON
// object per line {ts, lvl, action, reason, ctx, sup[, state]}, holding the
// program's warnings, errors and crashes with the last ring lines as context.
// Texts are scrubbed; repeats are suppressed and counted; at 10 MiB the file
// becomes the single ".1" copy. Any thread may write; the caller is never told
// of a failure ("journal.write_errors" counts it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/obs/journal/journal_entry.h"

namespace qv::obs {

inline constexpr std::size_t kSuppressionSlotCount = 3;
inline constexpr std::size_t kLogEventSlot = 0;     // warn and error log events
inline constexpr std::size_t kClientCrashSlot = 2;  // the front end's crash reports past the eighth
inline constexpr std::uint64_t kSuppressAnyMs = 250;
inline constexpr std::uint64_t kSuppressSameMs = 5000;
inline constexpr std::size_t kContextLines = 40;
inline constexpr std::size_t kContextLineCapChars = 800;
inline constexpr std::size_t kStateMaxBytes = 1024;

// Called (on the writing thread, without any journal lock held) for every entry
// written, with the milliseconds since the journal clock's epoch; returns a
// JSON value for the entry's `state`, or nullopt for none. It must not block: it
// try-locks what it reads and reports a busy lock as such. A provider that logs
// a warning gets no state for that nested entry.
using JournalStateProvider = std::function<std::optional<nlohmann::json>(std::uint64_t elapsed_ms)>;

// Installs (or, with an empty function, removes) the process-wide provider.
void set_journal_state_provider(JournalStateProvider provider);

// Suppression: within 250 ms of the slot's last written entry any entry is
// suppressed, within 5 s one with the same action and reason; windows run on the
// monotonic clock, so setting the wall clock back silences nothing. A written
// entry carries in `sup` how many were suppressed since the slot's previous one.
// `slot` is one of the three slots (a larger value counts as slot 0).
void error_journal_append_dedup(std::size_t slot, std::string_view action, std::string_view reason,
                                std::string_view level);

// Writes one line without suppression (the crash entry, "previous-run-crashed",
// the front end's crash reports). Does nothing while no directory is set.
void error_journal_write_entry(std::string_view action, std::string_view reason, std::string_view level,
                               std::uint32_t sup, std::int64_t ts);

// The context line of a ring entry: ts, the level right-aligned to five
// characters, target, message and fields, cut to 800 characters and "…".
std::string format_context_line(const JournalEntry& entry);

// Makes a state value fit in 1024 bytes of JSON: kept when it fits; an object
// gets "trim": true and loses its greatest-named members until it fits; what
// still does not fit (or is no object) becomes the text "state too large".
nlohmann::json fit_journal_state(nlohmann::json state);

namespace detail {
// The crash path's write: like error_journal_write_entry, but it waits at most
// briefly for the ring and the file lock (the crashing thread may hold them).
void error_journal_write_crash_entry(std::string_view reason, std::int64_t ts);

// The crash path from a signal handler: no allocation, no blocking lock, no state
// provider, no rotation. Writes the "panic" line with the ring's newest lines.
void error_journal_write_crash_entry_signal_safe(std::string_view reason, std::int64_t ts);
}  // namespace detail

}  // namespace qv::obs
