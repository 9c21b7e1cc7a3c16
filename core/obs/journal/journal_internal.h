// Helpers the journal files share inside core/obs: cached counters, the POSIX
// append used by both writers (also from a signal handler) and test resets.
#pragma once

#include <chrono>
#include <string_view>

#include "core/obs/metrics.h"

namespace qv::obs::detail {

// How long the crash path waits for a lock another thread (or the crashing one)
// may hold before it writes without it.
inline constexpr std::chrono::milliseconds kCrashLockPatience{100};

// Handles on the journals' counters, fetched once so that the crash path never
// takes the metrics registry's lock.
struct JournalCounters {
  Counter write_errors;
  Counter flushes;
  Counter suppressed;
  Counter trace_dropped;
};
const JournalCounters& journal_counters();

// Opens `path` for appending (created 0600 when missing), sets mode 0600 on it
// and on `rotated` (when given; failures ignored), writes `data` and closes.
// Only async-signal-safe calls. False when the open or the write fails.
bool append_file_0600(const char* path, const char* rotated, std::string_view data);

// The size of the file at `path`, or -1 when it cannot be read.
long long file_size_or_minus_one(const char* path);

void reset_journal_config_for_tests();
void reset_error_journal_for_tests();

}  // namespace qv::obs::detail
