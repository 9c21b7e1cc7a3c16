#include "core/obs/journal/crash.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <source_location>

#include <fmt/format.h>

#include "core/obs/fatal.h"
#include "core/obs/journal/error_journal.h"
#include "core/obs/journal/journal_config.h"
#include "core/obs/journal/journal_entry.h"
#include "core/obs/journal/journal_internal.h"
#include "core/obs/journal/journal_ring.h"
#include "core/obs/journal/trace_journal.h"
#include "core/obs/log_names.h"

namespace qv::obs {
namespace {

constexpr std::string_view kNotAString = "panic payload is not a string";
constexpr std::size_t kAltStackBytes = 128 * 1024;

// Set by the first crash path that starts writing. A fatal signal that follows
// (the abort after an uncaught exception or after qv::fatal) then only hands
// over, so one crash leaves one "panic" line.
std::atomic<bool> g_crash_recorded{false};

std::once_flag g_install_once;
std::terminate_handler g_prev_terminate = nullptr;

struct SignalCrash {
  int sig;
  const char* message;  // "{payload} @ {location}", built ahead: the handler may not allocate
};
constexpr SignalCrash kSignals[] = {
    {SIGSEGV, "segmentation fault @ signal SIGSEGV"},
    {SIGBUS, "bus error @ signal SIGBUS"},
    {SIGILL, "illegal instruction @ signal SIGILL"},
    {SIGFPE, "arithmetic exception @ signal SIGFPE"},
    {SIGABRT, "aborted @ signal SIGABRT"},
};
constexpr std::size_t kSignalCount = std::size(kSignals);
struct sigaction g_prev_actions[kSignalCount];

// The ring entry of a signal crash, allocated with room to spare at install so
// that the handler only copies into it.
JournalEntry* g_signal_entry = nullptr;

std::int64_t realtime_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

void record_crash_from_signal(std::size_t index) {
  const std::string_view message = kSignals[index].message;
  const std::int64_t ts = realtime_ms();
  if (g_signal_entry != nullptr) {
    JournalEntry& e = *g_signal_entry;
    e.ts = ts;
    e.lvl = kCrashLevel;
    e.target.assign(names::kPanicTarget);  // within the reserved capacity: no allocation
    e.message.assign(message);
    e.fields.clear();
    (void)journal_ring().try_push_for(e, std::chrono::milliseconds(50));
  }
  detail::trace_journal_append_crash_line(ts, message);
  detail::error_journal_write_crash_entry_signal_safe(message, ts);
}

void on_fatal_signal(int sig, siginfo_t*, void*) {
  std::size_t index = 0;
  while (index < kSignalCount && kSignals[index].sig != sig) ++index;
  if (index == kSignalCount) return;
  if (!g_crash_recorded.exchange(true)) record_crash_from_signal(index);
  // Hand over: put back what was installed before (a fatal signal must not be
  // ignored) and raise the signal again. It stays blocked until this handler
  // returns, then the previous disposition runs: the default one ends the
  // process with the signal's status.
  struct sigaction prev = g_prev_actions[index];
  if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler == SIG_IGN) {
    prev = {};
    prev.sa_handler = SIG_DFL;
    sigemptyset(&prev.sa_mask);
  }
  sigaction(sig, &prev, nullptr);
  raise(sig);
}

[[noreturn]] void on_terminate() noexcept {
  std::string payload(kNotAString);
  std::string_view location = "std::terminate";
  if (std::exception_ptr ep = std::current_exception()) {
    location = "uncaught exception";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      payload = e.what();
    } catch (const std::string& s) {
      payload = s;
    } catch (const char* s) {
      if (s != nullptr) payload = s;
    } catch (...) {
    }
  }
  try {
    record_crash(payload, location);
  } catch (...) {
  }
  if (g_prev_terminate != nullptr) g_prev_terminate();
  std::abort();
}

struct ThreadAltStack {
  void* mem = nullptr;
  ~ThreadAltStack() {
    if (mem == nullptr) return;
    stack_t cur{};
    if (sigaltstack(nullptr, &cur) == 0 && cur.ss_sp == mem) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    }
    std::free(mem);
  }
};
thread_local ThreadAltStack tl_alt_stack;

}  // namespace

std::string crash_message(std::string_view payload, std::string_view location) {
  std::string m;
  m.reserve(payload.size() + 3 + location.size());
  m.append(payload).append(" @ ").append(location);
  return m;
}

void record_crash(std::string_view payload, std::string_view location) {
  g_crash_recorded.store(true);
  const std::string message = crash_message(payload, location);
  JournalEntry entry = build_journal_entry(kCrashLevel, names::kPanicTarget, message, "");
  const std::int64_t ts = entry.ts;
  const std::string scrubbed = entry.message;
  (void)journal_ring().try_push_for(entry, detail::kCrashLockPatience);
  detail::trace_journal_append_crash_line(ts, scrubbed);
  detail::error_journal_write_crash_entry(message, ts);
}

void install_thread_crash_stack() {
  if (tl_alt_stack.mem != nullptr) return;
  stack_t cur{};
  if (sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE) && cur.ss_size >= kAltStackBytes) return;
  void* mem = std::malloc(kAltStackBytes);
  if (mem == nullptr) return;
  stack_t ss{};
  ss.ss_sp = mem;
  ss.ss_size = kAltStackBytes;
  ss.ss_flags = 0;
  if (sigaltstack(&ss, nullptr) != 0) {
    std::free(mem);
    return;
  }
  tl_alt_stack.mem = mem;
}

void install_crash_hook() {
  std::call_once(g_install_once, [] {
    // Everything the signal path touches is made ready here.
    (void)detail::journal_counters();
    (void)journal_ring();
    auto* entry = new JournalEntry();
    entry->target.reserve(64);
    entry->message.reserve(256);
    g_signal_entry = entry;

    g_prev_terminate = std::set_terminate(on_terminate);
    for (std::size_t i = 0; i < kSignalCount; ++i) {
      struct sigaction sa {};
      sa.sa_sigaction = on_fatal_signal;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigaction(kSignals[i].sig, &sa, &g_prev_actions[i]);
    }
  });
  install_thread_crash_stack();
}

}  // namespace qv::obs

namespace qv {

[[noreturn]] void fatal(std::string_view text, std::source_location where) {
  const std::string location = fmt::format("{}:{}:{}", where.file_name(), where.line(), where.column());
  try {
    obs::record_crash(text, location);
  } catch (...) {
  }
  const std::string line = "quorvane: fatal: " + obs::crash_message(text, location) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

}  // namespace qv
