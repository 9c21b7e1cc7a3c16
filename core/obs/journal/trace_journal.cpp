/*
 * Sends a captured log entry two ways: a copy through a bounded queue to a background thread that
 * appends JSON lines to the trace file, and the entry itself into the in-memory ring. The first
 * offer to the queue starts the thread. The TraceWriter lives on that thread's stack, so its
 * batch, counts and buffer need no lock; threads meet at the queue and the journal counters. A
 * crash line bypasses queue and writer and is appended directly, built in fixed buffers by the
 * same JSON function.
 */
#include "core/obs/journal/trace_journal.h"

#include <chrono>

#include "core/obs/journal/bounded_queue.h"
#include "core/obs/journal/crash.h"
#include "core/obs/journal/journal_config.h"
#include "core/obs/journal/journal_internal.h"
#include "core/obs/journal/journal_ring.h"
#include "core/obs/journal/json_text_internal.h"
#include "core/obs/log_names.h"
#include "core/obs/text_clip.h"
#include "core/platform/runtime/plain_thread.h"

namespace qv::obs {
namespace {

// Shared by the ordinary writer (StringSink) and the crash path (FixedBuf), so both give the same
// line format. It must not allocate by itself, or the crash path could no longer use it. Example:
// {"ts":5,"lvl":"warn","t":"x","m":"hi"} and a line feed when the optional members are absent.
template <class Sink>
void append_line_json(Sink& out, std::int64_t ts, std::string_view lvl, std::string_view t,
                      const std::optional<std::string>& s, std::string_view m, std::string_view k,
                      std::optional<std::uint64_t> sp, std::optional<std::uint64_t> pa) {
  out.append("{\"ts\":");
  detail::append_int(out, ts);
  out.append(",\"lvl\":");
  detail::append_json_string(out, lvl);
  out.append(",\"t\":");
  detail::append_json_string(out, t);
  if (s) {
    out.append(",\"s\":");
    detail::append_json_string(out, *s);
  }
  out.append(",\"m\":");
  detail::append_json_string(out, m);
  if (!k.empty() && k != "ev") {
    out.append(",\"k\":");
    detail::append_json_string(out, k);
  }
  if (sp) {
    out.append(",\"sp\":");
    detail::append_uint(out, *sp);
  }
  if (pa) {
    out.append(",\"pa\":");
    detail::append_uint(out, *pa);
  }
  out.append("}\n");
}

void cap_message(std::string& m) {
  // A text of at most 600 bytes cannot hold more than 600 characters, so the byte test spares
  // short messages the character count.
  if (m.size() > kTraceMessageCapChars) clip_chars_with_ellipsis(m, kTraceMessageCapChars);
}

bool flushes_at_once(std::string_view lvl) { return lvl == "error" || lvl == "warn" || lvl == kCrashLevel; }

// The file queue and its writer thread, started at the first queued line and
// kept for the life of the process.
struct TraceQueue {
  BoundedQueue<TraceJournalLine> queue{kTraceQueueCapacity};
};

// Reads whatever clock the journals use at the moment, so a test's clock set
// after the writer started still applies.
class JournalClockProxy final : public Clock {
 public:
  std::uint64_t unix_ms() const override { return journal_clock().unix_ms(); }
  std::uint64_t mono_ms() const override { return journal_clock().mono_ms(); }
};

void writer_loop(TraceQueue* q) {
  install_thread_crash_stack();
  static const JournalClockProxy clock;
  TraceWriter writer([] { return journal_dir(); }, clock);
  TraceJournalLine line;
  while (true) {
    // Set anew each round, so Timeout means a full second without a line, not a second since the
    // last flush; on_idle checks the latter itself.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTraceIdleFlushMs);
    try {
      switch (q->queue.receive_until(deadline, line)) {
        case BoundedQueue<TraceJournalLine>::Recv::Item:
          writer.on_line(std::move(line));
          break;
        case BoundedQueue<TraceJournalLine>::Recv::Timeout:
          writer.on_idle();
          break;
        case BoundedQueue<TraceJournalLine>::Recv::Closed:
          writer.flush();
          return;
      }
    } catch (...) {
      // A flush that cannot be built (out of memory) loses its batch, not the writer.
      detail::journal_counters().write_errors->fetch_add(1, std::memory_order_relaxed);
    }
  }
}

TraceQueue& trace_queue() {
  // The static's initializer runs once even when several threads log their first line together;
  // the others wait until the thread has been started or the queue closed.
  static TraceQueue* q = [] {
    auto* queue = new TraceQueue();  // never destroyed: the writer runs until the process ends
    // A plain thread, so it gets the plain-thread stack size like every other
    // thread the core starts.
    auto writer = PlainThread::try_start(names::kTraceWriterThread, [queue] { writer_loop(queue); });
    if (writer) {
      writer->detach();
    } else {
      queue->queue.close();  // no writer: every offer is refused and counted as dropped
    }
    return queue;
  }();
  return *q;
}

}  // namespace

// Copies the texts because the caller still needs the entry for the ring. `lvl` and `k` are only
// views in the line, so what they point to must live until the writer has written it.
TraceJournalLine make_trace_journal_line(const JournalEntry& entry) {
  TraceJournalLine line;
  line.ts = entry.ts;
  line.lvl = entry.lvl;
  line.t = entry.target;
  line.s = entry.session;
  line.m.reserve(entry.message.size() + entry.fields.size());
  line.m.append(entry.message);
  line.m.append(entry.fields);
  cap_message(line.m);
  line.k = entry.kind;
  line.sp = entry.span;
  line.pa = entry.parent;
  return line;
}

void append_trace_journal_json(std::string& out, const TraceJournalLine& l) {
  detail::StringSink sink(out);
  append_line_json(sink, l.ts, l.lvl, l.t, l.s, l.m, l.k, l.sp, l.pa);
}

void trace_journal_push(JournalEntry& entry) {
  // The copy is offered before the ring push, since the push swaps the entry's contents away. An
  // exception while copying or starting the queue counts as a dropped line, and the entry still
  // reaches the ring.
  if (trace_journal_file_enabled() && journal_level_allows(entry.lvl)) {
    try {
      (void)detail::offer_trace_line(trace_queue().queue, entry);
    } catch (...) {
      detail::journal_counters().trace_dropped->fetch_add(1, std::memory_order_relaxed);
    }
  }
  journal_ring().push(entry);
}

TraceWriter::TraceWriter(DirFn dir, const Clock& clock)
    : dir_(std::move(dir)), clock_(clock), last_flush_mono_(clock.mono_ms()) {}

void TraceWriter::on_line(TraceJournalLine line) {
  // An urgent line takes the waiting ones with it, so file order stays queue order: after 10
  // "info" lines, one "error" writes all 11.
  bool now = flushes_at_once(line.lvl);
  batch_.push_back(std::move(line));
  if (now || batch_.size() >= kTraceBatchLines) {
    flush();
    last_flush_mono_ = clock_.mono_ms();
  }
}

void TraceWriter::on_idle() {
  std::uint64_t now = clock_.mono_ms();
  // The middle test keeps the unsigned subtraction from wrapping should the clock, which tests can
  // replace, step back.
  if (!batch_.empty() && now >= last_flush_mono_ && now - last_flush_mono_ >= kTraceIdleFlushMs) {
    flush();
    last_flush_mono_ = now;
  }
}

void TraceWriter::rotate(const std::filesystem::path& file) {
  std::error_code ec;
  const std::string base = file.string();
  // Goes from the oldest copy down, so no copy is overwritten before it has moved: ".3" replaces
  // ".4", then ".2" becomes ".3" and ".1" becomes ".2". A missing copy only sets `ec`.
  for (int i = kTraceRotatedCopies - 1; i >= 1; --i) {
    std::filesystem::rename(base + "." + std::to_string(i), base + "." + std::to_string(i + 1), ec);
  }
  std::filesystem::rename(file, base + ".1", ec);  // failures ignored: the lines go on being appended

  const std::uint64_t rows = lines_written_;
  // Starts at 1 because the notice built below is itself a row of the new file.
  lines_written_ = 1;
  const std::uint64_t dropped_now = detail::journal_counters().trace_dropped->load(std::memory_order_relaxed);
  // The counter runs for the whole process, so the notice reports the difference: 12 at the last
  // rotation and 20 now gives 8. A counter that went down gives 0 instead of wrapping.
  const std::uint64_t dropped = dropped_now > dropped_at_rotation_ ? dropped_now - dropped_at_rotation_ : 0;
  dropped_at_rotation_ = dropped_now;

  TraceJournalLine first;
  first.ts = static_cast<std::int64_t>(clock_.unix_ms());
  first.lvl = "warn";
  first.t = std::string(names::kJournalTarget);
  first.m = "trace window rotated: " + std::to_string(rows) +
            " rows written by this process into the generation just dropped, " + std::to_string(dropped) +
            " more dropped at the queue while it filled";
  cap_message(first.m);
  // Goes into the buffer ahead of the batch, so flush must clear the buffer before calling rotate,
  // not after.
  append_trace_journal_json(buffer_, first);
}

void TraceWriter::flush() {
  if (batch_.empty()) return;
  // The batch is cleared however the flush ends.
  struct ClearBatch {
    std::vector<TraceJournalLine>& batch;
    ~ClearBatch() { batch.clear(); }
  } clear{batch_};
  std::optional<std::filesystem::path> dir = dir_();
  // Without a directory the batch is dropped, not kept for later, so waiting lines cannot pile up.
  if (!dir) return;
  const std::filesystem::path file = *dir / names::kTraceJournalFile;
  const std::string path = file.string();
  buffer_.clear();
  long long size = detail::file_size_or_minus_one(path.c_str());
  // The sign is tested before the cast; -1 as an unsigned number would exceed the limit and cause
  // a rotation.
  if (size >= 0 && static_cast<std::uint64_t>(size) >= journal_rotate_bytes()) rotate(file);
  for (const auto& line : batch_) append_trace_journal_json(buffer_, line);
  lines_written_ += batch_.size();
  const std::string rotated = path + ".1";
  if (!detail::append_file_0600(path.c_str(), rotated.c_str(), buffer_)) {
    detail::journal_counters().write_errors->fetch_add(1, std::memory_order_relaxed);
  }
  // clear() keeps the capacity, so swapping with an empty string is what gives back the memory
  // after an unusually large batch.
  if (buffer_.capacity() > 1024 * 1024) std::string().swap(buffer_);
}

namespace detail {
bool offer_trace_line(BoundedQueue<TraceJournalLine>& queue, const JournalEntry& entry) {
  if (queue.try_send(make_trace_journal_line(entry))) return true;
  journal_counters().trace_dropped->fetch_add(1, std::memory_order_relaxed);
  return false;
}

void trace_journal_append_crash_line(std::int64_t ts, std::string_view message) {
  if (!trace_journal_file_enabled() || !journal_level_allows_crash()) return;
  JournalPathsView paths = journal_paths_signal_safe();
  if (paths.trace == nullptr) return;
  // Static, which keeps these 8 KiB off the crashing thread's stack.
  static char buf[8192];
  FixedBuf out(buf, sizeof buf);
  // The message is cut as the writer cuts it (600 characters and "…").
  std::size_t keep = utf8_prefix_bytes(message, kTraceMessageCapChars);
  // Room for 600 characters of up to four bytes each, 2400 in all, plus the three bytes of "…".
  char m[kTraceMessageCapChars * 4 + 4];
  FixedBuf mb(m, sizeof m);
  mb.append(message.substr(0, keep));
  if (keep < message.size()) mb.append(kEllipsis);
  append_line_json(out, ts, kCrashLevel, names::kPanicTarget, std::nullopt, mb.view(), "ev", std::nullopt,
                   std::nullopt);
  // A line cut by the buffer would lack its closing brace and line feed and run into the next one,
  // so it is left out entirely.
  if (out.overflow()) return;
  (void)append_file_0600(paths.trace, nullptr, out.view());
}
}  // namespace detail

}  // namespace qv::obs
