/*
 * Keeps the journals' settings in one process-wide object. Most are atomics that a setter stores
 * and a getter loads without a lock; the directory sits behind a mutex. Setting it also prepares
 * the journal paths as plain character arrays and publishes them through an atomic index, so that
 * a signal handler can read them without the mutex or an allocation. The test hooks put the
 * settings back to their start values.
 */
#include "core/obs/journal/journal_config.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

#include "core/obs/journal/journal_internal.h"
#include "core/obs/journal/journal_ring.h"
#include "core/obs/journal/journal_testing.h"
#include "core/obs/log_names.h"

namespace qv::obs {
namespace {

struct PathBuffers {
  char error[PATH_MAX] = {};
  char error_rotated[PATH_MAX] = {};
  char trace[PATH_MAX] = {};
};

struct Config {
  std::mutex dir_mu;
  std::optional<std::filesystem::path> dir;
  // Two copies for the signal path: a new directory is written into the unused
  // one, then published.
  std::array<PathBuffers, 2> paths;
  // Index into `paths` of the published copy, or -1 while there is none.
  std::atomic<int> active_paths{-1};
  std::atomic<bool> trace_file{false};
  std::atomic<std::uint8_t> level{static_cast<std::uint8_t>(JournalLevel::Warn)};
  std::atomic<const Clock*> clock{nullptr};
  std::atomic<std::uint64_t> rotate_bytes{kJournalRotateBytes};
};

Config& config() {
  static Config* c = new Config();  // never destroyed: the writer thread outlives main
  return *c;
}

bool copy_path(char (&dst)[PATH_MAX], const std::string& src) {
  // The terminating NUL needs room too, so the longest text that fits has PATH_MAX - 1 bytes; a
  // longer one leaves `dst` as it was.
  if (src.size() >= PATH_MAX) return false;
  std::memcpy(dst, src.c_str(), src.size() + 1);
  return true;
}

// The position in this table is the stored level, so its order must stay that of JournalLevel.
constexpr std::string_view kLevelByName[] = {"off", "error", "warn", "info", "debug"};

bool level_name_equals(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

std::uint8_t level_weight(std::string_view name) {
  if (name == "error" || name == "crash") return 1;
  if (name == "warn") return 2;
  if (name == "info") return 3;
  if (name == "trace") return 5;
  return 4;
}

// The cap of 4 is the last index of kLevelByName and one below the weight of "trace", so a "trace"
// entry passes at no level.
std::uint8_t effective_level() { return std::min<std::uint8_t>(config().level.load(std::memory_order_relaxed), 4); }

}  // namespace

void set_journal_dir(const std::filesystem::path& dir) {
  Config& c = config();
  std::lock_guard lock(c.dir_mu);
  c.dir = dir;
  // From -1 or 1 the next copy is 0, from 0 it is 1: the copy written below is not the one
  // published at this moment.
  int next = c.active_paths.load() == 0 ? 1 : 0;
  PathBuffers& b = c.paths[next];
  const std::string error = (dir / names::kErrorJournalFile).string();
  bool ok = copy_path(b.error, error) && copy_path(b.error_rotated, error + ".1") &&
            copy_path(b.trace, (dir / names::kTraceJournalFile).string());
  // One path that does not fit withdraws all three: the signal path then gets null pointers, while
  // journal_dir() still returns the new folder. The release store makes the copied bytes visible
  // to a reader that loads the index with acquire.
  c.active_paths.store(ok ? next : -1, std::memory_order_release);
}

std::optional<std::filesystem::path> journal_dir() {
  Config& c = config();
  std::lock_guard lock(c.dir_mu);
  return c.dir;
}

std::optional<std::filesystem::path> journal_file_path() {
  auto dir = journal_dir();
  if (!dir) return std::nullopt;
  return *dir / names::kErrorJournalFile;
}

void enable_trace_journal_file() { config().trace_file.store(true, std::memory_order_release); }
bool trace_journal_file_enabled() { return config().trace_file.load(std::memory_order_acquire); }

void set_journal_level(std::string_view name) {
  for (std::uint8_t i = 0; i < std::size(kLevelByName); ++i) {
    if (level_name_equals(name, kLevelByName[i])) {
      config().level.store(i, std::memory_order_relaxed);
      return;
    }
  }
}

std::string_view journal_level() { return kLevelByName[effective_level()]; }

bool journal_level_allows(std::string_view name) { return effective_level() >= level_weight(name); }

const Clock& journal_clock() {
  const Clock* c = config().clock.load(std::memory_order_acquire);
  return c != nullptr ? *c : system_clock();
}

std::uint64_t journal_rotate_bytes() { return config().rotate_bytes.load(std::memory_order_relaxed); }

namespace detail {
JournalPathsView journal_paths_signal_safe() {
  int i = config().active_paths.load(std::memory_order_acquire);
  if (i < 0) return {};
  const PathBuffers& b = config().paths[static_cast<std::size_t>(i)];
  return {b.error, b.error_rotated, b.trace};
}
// 1 is the weight of "crash", so only the level "off" holds crash entries back.
bool journal_level_allows_crash() { return effective_level() >= 1; }
}  // namespace detail

namespace testing {
// Only the pointer is kept, so the clock must stay alive until another one is set; nullptr brings
// back the system clock.
void set_journal_clock(const Clock* clock) { config().clock.store(clock, std::memory_order_release); }
void set_journal_rotate_bytes(std::uint64_t bytes) {
  config().rotate_bytes.store(bytes == 0 ? kJournalRotateBytes : bytes, std::memory_order_relaxed);
}
}  // namespace testing

namespace detail {
void reset_journal_config_for_tests() {
  Config& c = config();
  {
    std::lock_guard lock(c.dir_mu);
    c.dir.reset();
    // The index alone hides the old paths; the buffers keep their bytes until set_journal_dir
    // writes them again.
    c.active_paths.store(-1);
  }
  c.trace_file.store(false);
  c.level.store(static_cast<std::uint8_t>(JournalLevel::Warn));
  c.clock.store(nullptr);
  c.rotate_bytes.store(kJournalRotateBytes);
}
}  // namespace detail

namespace testing {
void reset_journals() {
  detail::reset_journal_config_for_tests();
  detail::reset_error_journal_for_tests();
  journal_ring().clear();
}
}  // namespace testing

}  // namespace qv::obs
