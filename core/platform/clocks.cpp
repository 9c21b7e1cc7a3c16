#include "core/platform/clocks.h"

#include <time.h>

namespace qv {
namespace {

std::uint64_t read_ns(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

class SystemClock final : public Clock {
 public:
  std::uint64_t unix_ms() const override { return core_unix_now_ms(); }
  std::uint64_t mono_ms() const override { return monotonic_ms(); }
};

}  // namespace

std::uint64_t unix_now_secs() { return read_ns(CLOCK_REALTIME) / 1'000'000'000u; }
std::uint64_t core_unix_now_ms() { return read_ns(CLOCK_REALTIME) / 1'000'000u; }

std::uint64_t monotonic_ms() {
  // CLOCK_MONOTONIC stops while the machine sleeps, as the timers expect.
  // The reading is taken before the epoch so the very first call returns 0.
  // A thread that read the clock just before another thread fixed the epoch
  // would otherwise wrap around; it reads 0 instead.
  const std::uint64_t now = read_ns(CLOCK_MONOTONIC);
  static const std::uint64_t epoch = now;
  return now > epoch ? (now - epoch) / 1'000'000u : 0;
}

const Clock& system_clock() {
  // Never destroyed: detached service threads (discovery loops, sweeps) may
  // still read the clock while the process runs its exit handlers.
  static const SystemClock* const clock = new SystemClock();
  return *clock;
}

}  // namespace qv
