// Process-wide settings of the two journals: the directory they write to, the
// trace journal's file switch, the user-settable journal level and the clock.
// All thread-safe; the directory and the switch are set by the core open.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/platform/clocks.h"

namespace qv::obs {

inline constexpr std::uint64_t kJournalRotateBytes = 10'485'760;  // 10 MiB

// Sets (or replaces) the folder both journals write to. Until it is set, events
// reach only the ring and nothing is written.
void set_journal_dir(const std::filesystem::path& dir);
std::optional<std::filesystem::path> journal_dir();

// The full path of "error-journal.jsonl", or nullopt while no directory is set.
std::optional<std::filesystem::path> journal_file_path();

// Turns on the trace journal's file queue for the rest of the process.
void enable_trace_journal_file();
bool trace_journal_file_enabled();

// The journal level: 0 "off", 1 "error", 2 "warn" (the start value), 3 "info",
// 4 "debug". Not persisted.
enum class JournalLevel : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4 };

// Matches `name` against the five names ignoring ASCII case and stores the
// level; an unknown name leaves the level as it is (and is not an error).
void set_journal_level(std::string_view name);
// The current level's name ("warn", ...).
std::string_view journal_level();
// Whether an entry of level `name` passes the journal level: "error" and
// "crash" weigh 1, "warn" 2, "info" 3, "debug" and unknown names 4, "trace" 5;
// an entry passes when its weight is at most the level.
bool journal_level_allows(std::string_view name);

// The clock the journals stamp entries and measure their windows with.
const Clock& journal_clock();

// The size at which a journal file is rotated (10 MiB; tests lower it).
std::uint64_t journal_rotate_bytes();

namespace detail {
// The journal paths as NUL-terminated texts that a signal handler may read
// without allocating; nullptr members while no directory is set.
struct JournalPathsView {
  const char* error = nullptr;
  const char* error_rotated = nullptr;
  const char* trace = nullptr;
};
JournalPathsView journal_paths_signal_safe();
// Whether the level lets crash entries into the trace file (reads one atomic).
bool journal_level_allows_crash();
}  // namespace detail

}  // namespace qv::obs
