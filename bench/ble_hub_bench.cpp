// The BLE hub's cost: 64 KiB as 128 frames of 512 bytes written by one radio
// actor to another through qv-ble-hub, each frame echoed back, against the
// same bytes in the same pieces echoed over a plain Unix socket (target: at
// most 2x the reference). Every end is a process of its own
// (bench/ble_hub_side.cpp): two programs and the hub for the hub case, two
// programs for the reference. The two cases take turns round by round, the
// order swapped every round, so load on the machine falls on both alike; the
// figure is the ratio of their medians.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/side_process.h"
#include "bench/median.h"

namespace {

namespace fs = std::filesystem;
using qv::bench::Side;

constexpr int kBhbWarmRounds = 10;
constexpr int kBhbRounds = 201;

fs::path bhb_program(const char* name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }
fs::path bhb_hub_program() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "ble" / "qv-ble-hub"; }

// One round's time in nanoseconds from a ping side; -1 when it failed.
double bhb_round(Side& ping) {
  if (::write(ping.input_fd(), "round\n", 6) != 6) return -1;
  auto f = ping.line("round");
  return f && !f->empty() ? std::stod(f->front()) : -1;
}

bool bhb_wait_for(const fs::path& p) {
  for (int i = 0; i < 500 && !fs::exists(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return fs::exists(p);
}

void BM_BleHub64KiBEchoedThroughTheHubAgainstAUnixSocket(benchmark::State& state) {
  const fs::path dir = fs::path(QV_BENCH_TMP) / ("bhb-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string side = bhb_program("qv_ble_hub_side").string();
  const fs::path hub_socket = dir / "hub.sock";
  const fs::path ref_socket = dir / "ref.sock";
  for (auto _ : state) {
    Side hub({bhb_hub_program().string(), hub_socket.string(), "517"}, dir / "hub.err");
    if (!bhb_wait_for(hub_socket)) {
      state.SkipWithError("qv-ble-hub did not start");
      break;
    }
    Side echo({side, "hub-echo", hub_socket.string()}, dir / "echo.err");
    if (!echo.line("ready")) {
      state.SkipWithError("the hub's echo side did not start");
      break;
    }
    Side ping({side, "hub-ping", hub_socket.string()}, dir / "ping.err");
    Side ref_echo({side, "unix-echo", ref_socket.string()}, dir / "ref-echo.err");
    if (!ping.line("ready") || !ref_echo.line("ready")) {
      state.SkipWithError(("a side did not start: " + qv::bench::last_error(dir / "ping.err")).c_str());
      break;
    }
    Side ref_ping({side, "unix-ping", ref_socket.string()}, dir / "ref-ping.err");
    if (!ref_ping.line("ready")) {
      state.SkipWithError("the reference's ping side did not start");
      break;
    }
    std::vector<double> through_hub, over_socket;
    bool ok = true;
    for (int i = 0; ok && i < kBhbWarmRounds + kBhbRounds; ++i) {
      const bool hub_first = i % 2 == 0;
      const double a = bhb_round(hub_first ? ping : ref_ping);
      const double b = bhb_round(hub_first ? ref_ping : ping);
      ok = a > 0 && b > 0;
      if (!ok || i < kBhbWarmRounds) continue;
      through_hub.push_back(hub_first ? a : b);
      over_socket.push_back(hub_first ? b : a);
    }
    if (!ok) {
      state.SkipWithError(("a round failed: " + qv::bench::last_error(dir / "ping.err")).c_str());
      break;
    }
    const double hub_ms = qv::bench::median_of(through_hub) / 1e6;
    const double ref_ms = qv::bench::median_of(over_socket) / 1e6;
    state.counters["hub_ms"] = hub_ms;
    state.counters["unix_ms"] = ref_ms;
    state.counters["ratio"] = hub_ms / ref_ms;
    std::printf("ble hub 64 KiB echoed: %.3f ms through the hub, %.3f ms over a Unix socket (medians of %d "
                "interleaved rounds): %.2fx (target 2x)\n",
                hub_ms, ref_ms, kBhbRounds, hub_ms / ref_ms);
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_BleHub64KiBEchoedThroughTheHubAgainstAUnixSocket)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
