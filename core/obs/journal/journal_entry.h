// One captured log event of the program's own code, as the journals keep it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::obs {

// Level names of the journals, indexed 0 to 4, plus the pseudo-level "crash".
inline constexpr std::string_view kLevelNames[] = {"trace", "debug", "info", "warn", "error"};
inline constexpr std::string_view kCrashLevel = "crash";

struct JournalEntry {
  std::int64_t ts = 0;          // Unix milliseconds at capture (0 before the epoch)
  std::string_view lvl;         // a static level name ("debug", ..., "crash")
  std::string target;           // scrubbed
  std::string message;          // scrubbed
  std::string fields;           // scrubbed; " name=value" per field
  std::optional<std::string> session;  // never set by this system
  std::string_view kind = "ev";        // static
  std::optional<std::uint64_t> span;   // never set by this system
  std::optional<std::uint64_t> parent;

  // What the ring charges for the entry: the text bytes plus a fixed 168.
  std::size_t accounted_size() const {
    return target.size() + message.size() + fields.size() + (session ? session->size() : 0) + 168;
  }
};

// An entry stamped now (the journal clock's wall time) with scrubbed texts,
// no session, kind "ev" and no span ids. `lvl` must be a static text.
JournalEntry build_journal_entry(std::string_view lvl, std::string_view target, std::string_view message,
                                 std::string_view fields);

// The same into an existing entry, reusing its buffers (the logging hot path).
void build_journal_entry_into(JournalEntry& out, std::string_view lvl, std::string_view target,
                              std::string_view message, std::string_view fields);

}  // namespace qv::obs
