// firewall_status answered from its cached probe, the dispatcher's round trip
// (dispatch to answer), beside the same round trip of core_version (aim: at
// most 1.2 times). Turn about in one iteration.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "desktop/commands/desktop_shell.h"
#include "desktop/commands/invoke.h"

namespace qv::desktop::detail_firewall_status_bench {

using Clock = std::chrono::steady_clock;

class NoWindows final : public AppHandle {
 public:
  bool has_window(std::string_view) override { return false; }
  void request_window(std::string_view, WindowRequest) override {}
  Status deliver_to_views(std::string_view, std::string_view) override { return {}; }
  Status deliver_in_process(std::string_view, std::string_view) override { return {}; }
};

struct Done {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
};

Clock::duration round_trip(DesktopShell& shell, const char* command) {
  auto done = std::make_shared<Done>();
  auto resolver = std::make_shared<Resolver>(command, [done](bool, std::string) {
    std::lock_guard lock(done->m);
    done->done = true;
    done->cv.notify_one();
  });
  const auto t0 = Clock::now();
  dispatch_command(shell, InvokeMessage{command, "", std::move(resolver)});
  std::unique_lock lock(done->m);
  done->cv.wait(lock, [&] { return done->done; });
  return Clock::now() - t0;
}

void BM_FirewallStatusCached(benchmark::State& state) {
  ShellOptions options;
  options.tools.search_path = "/nonexistent";  // no firewall: the probe is quick and then cached
  // A cache that outlives the run, so every call after the first is served from it.
  options.firewall = std::make_shared<FirewallChecks>(FirewallTimings{std::chrono::hours(1)});
  DesktopShell shell(std::make_shared<NoWindows>(), std::move(options));
  (void)round_trip(shell, "firewall_status");
  Clock::duration status{}, version{};
  bool status_first = true;
  for (auto _ : state) {
    if (status_first) {
      status += round_trip(shell, "firewall_status");
      version += round_trip(shell, "core_version");
    } else {
      version += round_trip(shell, "core_version");
      status += round_trip(shell, "firewall_status");
    }
    status_first = !status_first;
  }
  state.counters["status_vs_core_version"] =
      std::chrono::duration<double>(status).count() / std::chrono::duration<double>(version).count();
}
BENCHMARK(BM_FirewallStatusCached)->Unit(benchmark::kMicrosecond);

}  // namespace qv::desktop::detail_firewall_status_bench
