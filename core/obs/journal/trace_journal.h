// The trace journal: every captured entry enters the ring; once the core has
// opened (enable_trace_journal_file) entries the journal level lets through are
// also queued for "trace-journal.jsonl", which one background thread
// ("qv-journal-trace", a plain thread) writes in batches, rotating through ".1" to ".4".
// Logging threads never touch the file and never wait for the queue.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/obs/journal/journal_entry.h"
#include "core/platform/clocks.h"

namespace qv::obs {

inline constexpr std::size_t kTraceQueueCapacity = 2048;
inline constexpr std::size_t kTraceBatchLines = 64;
inline constexpr std::uint64_t kTraceIdleFlushMs = 1000;
inline constexpr std::size_t kTraceMessageCapChars = 600;
inline constexpr int kTraceRotatedCopies = 4;

// What the writer keeps of a queued entry.
struct TraceJournalLine {
  std::int64_t ts = 0;
  std::string_view lvl;
  std::string t;
  std::optional<std::string> s;
  std::string m;  // message then fields, cut to 600 characters and "…"
  std::string_view k = "ev";
  std::optional<std::uint64_t> sp;
  std::optional<std::uint64_t> pa;
};

TraceJournalLine make_trace_journal_line(const JournalEntry& entry);

// Appends the line's compact JSON object and a line feed. `s`, `sp` and `pa`
// only when present, `k` only when neither empty nor "ev".
void append_trace_journal_json(std::string& out, const TraceJournalLine& line);

// Hands a captured entry to the trace journal: offers a copy to the file queue
// when the file is enabled and the journal level allows the entry's level
// (a full queue counts "journal.trace_dropped"), then appends the entry to the
// process ring. Takes the contents of `entry`, leaving reusable buffers in it.
// Never waits for the disk; never fails visibly.
void trace_journal_push(JournalEntry& entry);

// The writer's batching, flushing and rotation, apart from its thread so tests
// can drive it with a stepped clock. Not thread-safe: one owner.
class TraceWriter {
 public:
  using DirFn = std::function<std::optional<std::filesystem::path>()>;
  TraceWriter(DirFn dir, const Clock& clock);

  // A line arrived: batch it; flush at once for "error", "warn" and "crash",
  // else once 64 lines are waiting.
  void on_line(TraceJournalLine line);
  // A one-second wait ran out: flush when lines wait and the last flush is at
  // least a second old.
  void on_idle();
  // Writes the batch (rotating first when the file has reached the rotation
  // size) and clears it, whether or not the write succeeded.
  void flush();

  std::size_t batch_size() const { return batch_.size(); }

 private:
  void rotate(const std::filesystem::path& file);

  DirFn dir_;
  const Clock& clock_;
  std::vector<TraceJournalLine> batch_;
  std::uint64_t last_flush_mono_;
  std::uint64_t lines_written_ = 0;
  std::uint64_t dropped_at_rotation_ = 0;
  std::string buffer_;
};

template <class T>
class BoundedQueue;

namespace detail {
// Offers a line made from `entry` to `queue` without waiting; a full or closed
// queue drops it and adds 1 to "journal.trace_dropped". False when dropped.
bool offer_trace_line(BoundedQueue<TraceJournalLine>& queue, const JournalEntry& entry);

// Appends one "crash" line straight to the trace file from the crashing thread
// (the writer thread would not get to it before the process ends). Allocates
// nothing; safe in a signal handler. Does nothing unless the file is enabled,
// a directory is set and the level lets crash entries through.
void trace_journal_append_crash_line(std::int64_t ts, std::string_view message);
}  // namespace detail

}  // namespace qv::obs
