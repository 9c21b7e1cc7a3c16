#include "desktop/commands/journal_rows.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <new>
#include <vector>

#include "core/domain/json_object_writer.h"
#include "core/obs/journal/error_journal.h"
#include "core/obs/journal/journal_config.h"
#include "core/obs/journal/journal_entry.h"
#include "core/obs/journal/journal_reader.h"
#include "core/obs/journal/trace_journal.h"
#include "core/obs/log_setup.h"

namespace qv::desktop {
namespace {

// Crash reports written straight before the suppression slot takes over.
constexpr std::uint32_t kStraightCrashReports = 8;

std::atomic<std::uint32_t> g_client_crashes{0};

// The count before this report; saturates at its maximum.
std::uint32_t count_client_crash() {
  std::uint32_t seen = g_client_crashes.load(std::memory_order_relaxed);
  while (seen != std::numeric_limits<std::uint32_t>::max() &&
         !g_client_crashes.compare_exchange_weak(seen, seen + 1, std::memory_order_relaxed)) {
  }
  return seen;
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool equals_upper(std::string_view text, std::string_view upper) {
  return text.size() == upper.size() &&
         std::equal(text.begin(), text.end(), upper.begin(), [](char a, char b) { return ascii_upper(a) == b; });
}

// The log path's level index: 0 trace ... 4 error.
std::uint8_t client_level_index(std::string_view level) {
  if (equals_upper(level, "TRACE")) return 0;
  if (equals_upper(level, "DEBUG")) return 1;
  if (equals_upper(level, "INFO")) return 2;
  if (equals_upper(level, "WARN") || equals_upper(level, "WARNING")) return 3;
  return 4;
}

void write_row(JsonObjectWriter& w, const obs::ErrorJournalRecord& r) {
  (void)w.open_object_element();
  (void)w.i64_member("ts_ms", r.ts);
  (void)w.string_member("level", r.lvl);
  (void)w.string_member("action", r.action);
  (void)w.string_member("reason", r.reason);
  (void)w.open_array_member("context_lines");
  for (const auto& line : r.ctx) (void)w.string_element(line);
  (void)w.close_array();
  (void)w.u64_member("suppressed", r.sup.value_or(0));
  (void)w.opt_string_member("code", r.code);
  (void)w.close_object();
}

}  // namespace

std::string error_journal_rows_json(const std::optional<std::filesystem::path>& journal, std::uint32_t limit) try {
  if (!journal || limit == 0) return "[]";
  // Newest first: the current file from its end, then the rotated copy for
  // what is still wanted. Each entry is written as it is read, so only one is
  // held at a time.
  std::string out;
  auto w = JsonObjectWriter::array(out);
  const auto write = [&](obs::ErrorJournalRecord&& r) { write_row(w, r); };
  const std::size_t current = obs::visit_newest_journal_entries(*journal, limit, write);
  if (current < limit) obs::visit_newest_journal_entries(journal->string() + ".1", limit - current, write);
  (void)w.close_array();
  return out;
} catch (const std::bad_alloc&) {
  return "[]";  // out of memory on a huge journal: as if unreadable
}

void append_client_journal_entry(std::string_view level, std::string_view tag, std::string_view message) {
  std::string target = "qv::client::";
  target += tag;
  if (!equals_upper(level, "CRASH")) {
    obs::journal_log_event(client_level_index(level), target, message, "");
    return;
  }
  obs::JournalEntry entry = obs::build_journal_entry(obs::kCrashLevel, target, message, "");
  const std::int64_t ts = entry.ts;
  const std::string action = entry.target;  // scrubbed, as the trace journal keeps it
  const std::string reason = entry.message;
  obs::trace_journal_push(entry);
  if (count_client_crash() < kStraightCrashReports) {
    obs::error_journal_write_entry(action, reason, obs::kCrashLevel, 0, ts);
  } else {
    obs::error_journal_append_dedup(obs::kClientCrashSlot, action, reason, obs::kCrashLevel);
  }
}

namespace detail {
void reset_client_crash_count() { g_client_crashes.store(0, std::memory_order_relaxed); }
}  // namespace detail

}  // namespace qv::desktop
