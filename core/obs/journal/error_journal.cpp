/*
 * Builds one JSON line per journal entry and appends it to the error journal file, rotating the
 * file first when it has reached its size limit. Log events pass through a per-slot suppression
 * check, which decides under the slot's lock and writes after releasing it; direct entries and
 * crashes skip that check. The normal path collects ring lines, then asks the state provider, and
 * takes the file lock last, so a provider may itself log. A separate path for signal handlers
 * builds the same line in static buffers. Failures end in a counter.
 */
#include "core/obs/journal/error_journal.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/domain/named_mutex.h"
#include "core/obs/journal/journal_config.h"
#include "core/obs/journal/journal_internal.h"
#include "core/obs/journal/journal_ring.h"
#include "core/obs/journal/json_text_internal.h"
#include "core/obs/journal/scrub.h"
#include "core/obs/log_names.h"
#include "core/obs/text_clip.h"

namespace qv::obs {
namespace {

// What one slot remembers about its last written entry, guarded by the slot's mutex. `has_last`
// tells a fresh slot from one written at clock value 0, and `suppressed` counts the entries
// dropped since then.
struct SlotState {
  std::string last_key;
  bool has_last = false;
  std::uint64_t last_mono_ms = 0;
  std::uint32_t suppressed = 0;
};

struct ErrorJournal {
  // Each slot has its own state, so a burst in one slot does not silence another.
  std::array<NamedMutex<SlotState>, kSuppressionSlotCount> slots{
      NamedMutex<SlotState>{"journal suppression slot lock"},
      NamedMutex<SlotState>{"journal suppression slot lock"},
      NamedMutex<SlotState>{"journal suppression slot lock"},
  };
  // One lock around the size check, the rotation and the append, so two
  // writers cannot both rotate and lose the older ".1" generation.
  std::timed_mutex file_mu;
  std::mutex provider_mu;  // held only to copy the provider's handle
  // Shared, so that a writer still calling the old provider keeps it alive while another thread
  // replaces it.
  std::shared_ptr<const JournalStateProvider> provider;
};

ErrorJournal& journal() {
  static ErrorJournal* j = new ErrorJournal();  // never destroyed: threads log during exit
  return *j;
}

// Set while this thread is inside the provider. It is per thread, so a nested entry goes without
// state while entries of other threads still get theirs.
thread_local bool tl_in_state_provider = false;

// A template so that the string path and the fixed-buffer signal path produce the same layout.
template <class Sink>
void append_context_line_raw(Sink& out, const JournalEntry& e) {
  detail::append_int(out, e.ts);
  out.push(' ');
  // "warn" gets one space and "crash" none; a level longer than five characters is written
  // unpadded.
  for (std::size_t i = e.lvl.size(); i < 5; ++i) out.push(' ');
  out.append(e.lvl);
  out.push(' ');
  out.append(e.target);
  out.push(' ');
  out.append(e.message);
  // No separator is added here: non-empty fields bring their own leading space, as in " n=1".
  out.append(e.fields);
}

// Compact output stays on one line, and invalid UTF-8 is replaced instead of making dump throw.
std::string dump_json(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::optional<std::string> state_from_provider() {
  if (tl_in_state_provider) return std::nullopt;
  std::shared_ptr<const JournalStateProvider> provider;
  {
    ErrorJournal& j = journal();
    std::lock_guard lock(j.provider_mu);
    // Only the handle is copied under the lock; the provider runs after the lock is released, so
    // it can log or replace the provider without deadlock.
    provider = j.provider;
  }
  if (!provider || !*provider) return std::nullopt;
  tl_in_state_provider = true;
  std::optional<nlohmann::json> value;
  try {
    value = (*provider)(journal_clock().mono_ms());
  } catch (...) {
    value.reset();  // a failing provider only costs the entry its state
  }
  // Reached after a throw as well, because the catch above swallows it; a flag left set would cost
  // this thread the state of its later entries.
  tl_in_state_provider = false;
  if (!value) return std::nullopt;
  try {
    return dump_json(fit_journal_state(*std::move(value)));
  } catch (...) {
    return std::nullopt;
  }
}

// Leaves the "ctx" array open: the caller adds the elements and must close it with "]" before
// "sup".
template <class Sink>
void append_line_head(Sink& out, std::int64_t ts, std::string_view level, std::string_view action,
                      std::string_view reason) {
  out.append("{\"ts\":");
  detail::append_int(out, ts);
  out.append(",\"lvl\":");
  detail::append_json_string(out, level);
  out.append(",\"action\":");
  detail::append_json_string(out, action);
  out.append(",\"reason\":");
  detail::append_json_string(out, reason);
  out.append(",\"ctx\":[");
}

void write_entry(std::string_view action, std::string_view reason, std::string_view level, std::uint32_t sup,
                 std::int64_t ts, bool crash) {
  // Without a directory nothing is written and neither counter moves.
  std::optional<std::filesystem::path> path = journal_file_path();
  if (!path) return;

  std::vector<std::string> ctx;
  ctx.reserve(kContextLines);
  auto copy = [&](const JournalEntry& e) { ctx.push_back(format_context_line(e)); };
  if (crash) {
    journal_ring().try_visit_newest_for(kContextLines, detail::kCrashLockPatience, copy);
  } else {
    journal_ring().visit_newest(kContextLines, copy);
  }

  // Must run before the file lock is taken: a warning logged by the provider writes its own line
  // on this thread and would otherwise wait for itself. That nested line therefore comes before
  // this one in the file.
  std::optional<std::string> state = state_from_provider();

  std::string line;
  detail::StringSink out(line);
  append_line_head(out, ts, level, scrub_journal_text(action), scrub_journal_text(reason));
  for (std::size_t i = 0; i < ctx.size(); ++i) {
    if (i != 0) out.push(',');
    detail::append_json_string(out, ctx[i]);
  }
  out.append("],\"sup\":");
  detail::append_uint(out, sup);
  if (state) {
    out.append(",\"state\":");
    out.append(*state);
  }
  out.append("}\n");

  const std::string file = path->string();
  const std::string rotated = file + ".1";
  ErrorJournal& j = journal();
  std::unique_lock<std::timed_mutex> lock(j.file_mu, std::defer_lock);
  // The crashing thread may already hold this lock, so the wait is bounded. When it runs out the
  // line is still appended, but without rotation, which needs the lock.
  if (crash) {
    (void)lock.try_lock_for(detail::kCrashLockPatience);
  } else {
    lock.lock();
  }
  if (lock.owns_lock()) {
    // The size is tested before the append, so a file may pass the limit by its last line: with a
    // limit of 2000, a 1999-byte file is appended to and a 2000-byte one is moved away. A size of
    // -1 skips rotation.
    long long size = detail::file_size_or_minus_one(file.c_str());
    if (size >= 0 && static_cast<std::uint64_t>(size) >= journal_rotate_bytes()) {
      (void)std::rename(file.c_str(), rotated.c_str());  // a failed rename is ignored
    }
  }
  const bool ok = detail::append_file_0600(file.c_str(), rotated.c_str(), line);
  if (lock.owns_lock()) lock.unlock();
  const auto& counters = detail::journal_counters();
  (ok ? counters.flushes : counters.write_errors)->fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void set_journal_state_provider(JournalStateProvider provider) {
  // An empty function is stored as null, which state_from_provider reads as no provider.
  auto p = provider ? std::make_shared<const JournalStateProvider>(std::move(provider)) : nullptr;
  ErrorJournal& j = journal();
  std::lock_guard lock(j.provider_mu);
  j.provider = std::move(p);
}

std::string format_context_line(const JournalEntry& entry) {
  std::string raw;
  // 24 covers a 13-digit timestamp, the five-character level and three spaces, 21 in all.
  raw.reserve(24 + entry.target.size() + entry.message.size() + entry.fields.size());
  detail::StringSink out(raw);
  append_context_line_raw(out, entry);
  clip_chars_with_ellipsis(raw, kContextLineCapChars);
  return raw;
}

nlohmann::json fit_journal_state(nlohmann::json state) {
  auto fits = [](const nlohmann::json& j) { return dump_json(j).size() <= kStateMaxBytes; };
  if (fits(state)) return state;
  if (!state.is_object()) return "state too large";
  // Overwrites a "trim" member the provider may have set, so a huge value there shrinks as well.
  state["trim"] = true;
  while (!fits(state)) {
    // With at least two members there is one besides "trim", so stepping back from "trim" below
    // stays in range.
    if (state.size() < 2) return "state too large";
    auto victim = std::prev(state.end());  // members are kept in byte order of their names
    // With alpha, bravo, charlie, delta, echo and "trim", the last is "trim", so echo goes first
    // and delta next.
    if (victim.key() == "trim") --victim;
    state.erase(victim);
  }
  return state;
}

void error_journal_append_dedup(std::size_t slot, std::string_view action, std::string_view reason,
                                std::string_view level) try {
  if (slot >= kSuppressionSlotCount) slot = kLogEventSlot;
  const Clock& clock = journal_clock();
  const std::uint64_t now = clock.mono_ms();
  const auto ts = static_cast<std::int64_t>(clock.unix_ms());
  std::string key;
  key.reserve(action.size() + 1 + reason.size());
  key.append(action).append("|").append(reason);

  // Decides and updates the slot in one locked step, so two threads with the same text cannot both
  // be written. The result is the count for `sup`, or nullopt when suppressed.
  std::optional<std::uint32_t> sup = journal().slots[slot].with([&](SlotState& s) -> std::optional<std::uint32_t> {
    const bool same = s.last_key == key;
    // The clock was read before the lock, so another thread may have stored a later time; the
    // unsigned difference would then wrap to a huge value and defeat the window.
    const std::uint64_t since = now >= s.last_mono_ms ? now - s.last_mono_ms : 0;
    // Windows start at the last written entry and suppressed ones do not extend them. The
    // comparison is strict: exactly 250 ms after, a different text is written.
    if (s.has_last && since < (same ? kSuppressSameMs : kSuppressAnyMs)) {
      // Stops at the maximum instead of wrapping to 0.
      if (s.suppressed != std::numeric_limits<std::uint32_t>::max()) ++s.suppressed;
      return std::nullopt;
    }
    s.last_key = std::move(key);
    s.has_last = true;
    s.last_mono_ms = now;
    return std::exchange(s.suppressed, 0);
  });
  if (!sup) {
    detail::journal_counters().suppressed->fetch_add(1, std::memory_order_relaxed);
    return;
  }
  write_entry(action, reason, level, *sup, ts, false);
} catch (...) {
  detail::journal_counters().write_errors->fetch_add(1, std::memory_order_relaxed);
}

void error_journal_write_entry(std::string_view action, std::string_view reason, std::string_view level,
                               std::uint32_t sup, std::int64_t ts) try {
  write_entry(action, reason, level, sup, ts, false);
} catch (...) {
  detail::journal_counters().write_errors->fetch_add(1, std::memory_order_relaxed);
}

namespace detail {

// Touches no slot, so a crash is neither suppressed nor counted against one.
void error_journal_write_crash_entry(std::string_view reason, std::int64_t ts) {
  write_entry(names::kPanicAction, reason, kCrashLevel, 0, ts, true);
}

void error_journal_write_crash_entry_signal_safe(std::string_view reason, std::int64_t ts) {
  JournalPathsView paths = journal_paths_signal_safe();
  if (paths.error == nullptr) return;
  // Static, because the handler may run on a small alternate stack and must not allocate.
  static char line_buf[256 * 1024];
  static char raw_buf[8 * 1024];
  FixedBuf out(line_buf, sizeof line_buf);
  append_line_head(out, ts, kCrashLevel, names::kPanicAction, reason);
  bool first = true;
  bool full = false;
  journal_ring().try_visit_newest_for(kContextLines, std::chrono::milliseconds(50), [&](const JournalEntry& e) {
    // Once one line did not fit, later ones are skipped too, so the context has no gap in the
    // middle.
    if (full) return;
    FixedBuf raw(raw_buf, sizeof raw_buf - 4);  // room kept for the ellipsis
    append_context_line_raw(raw, e);
    std::size_t keep = utf8_prefix_bytes(raw.view(), kContextLineCapChars);
    const bool cut = raw.overflow() || keep < raw.size();
    raw.truncate(keep);
    if (cut) raw.append(kEllipsis);
    // Taken before the comma, so that undoing a line that does not fit leaves a valid array.
    const std::size_t mark = out.size();
    if (!first) out.push(',');
    append_json_string(out, raw.view());
    if (out.overflow()) {
      out.truncate(mark);
      full = true;
      return;
    }
    first = false;
  });
  out.append("],\"sup\":0}\n");
  // A line without its end would not parse, so it is not written at all.
  if (out.overflow()) return;
  const bool ok = append_file_0600(paths.error, paths.error_rotated, out.view());
  const auto& counters = journal_counters();
  (ok ? counters.flushes : counters.write_errors)->fetch_add(1, std::memory_order_relaxed);
}

// Clears the suppression windows and the provider; files and directory are left alone.
void reset_error_journal_for_tests() {
  ErrorJournal& j = journal();
  for (auto& slot : j.slots) slot.with([](SlotState& s) { s = SlotState{}; });
  set_journal_state_provider({});
}

}  // namespace detail

}  // namespace qv::obs
