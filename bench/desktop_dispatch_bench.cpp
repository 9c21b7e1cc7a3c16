// The shell's command round trip (dispatch to answer) for a synchronous and an
// asynchronous command, at 1 and 64 concurrent callers, as the p50 and p99 of
// each call's own latency over all callers (counters p50_ns and p99_ns; the
// time column is Google Benchmark's mean), and the encode of the two hottest
// event payloads. References measured in the same run and the same way: the
// name lookup alone (sync), and a bare detached pthread start plus hand-back
// (async: the one thread per call the offload rule asks for).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/platform/runtime/plain_thread.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/desktop_shell.h"
#include "desktop/commands/offload.h"
#include "desktop/commands/shell_executor.h"
#include "desktop/events/transfer_events.h"

namespace {

using namespace qv::desktop;

class NoWindows final : public AppHandle {
 public:
  bool has_window(std::string_view) override { return false; }
  void request_window(std::string_view, WindowRequest) override {}
  qv::Status deliver_to_views(std::string_view, std::string_view) override { return {}; }
  qv::Status deliver_in_process(std::string_view, std::string_view) override { return {}; }
};

DesktopShell& shell() {
  static DesktopShell s(std::make_shared<NoWindows>());
  return s;
}

// Waits for one answer.
struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  void signal() {
    std::lock_guard lock(m);
    done = true;
    cv.notify_one();
  }
  void wait() {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
    done = false;
  }
};

// Calls per calling thread: a fixed count, so the samples kept stay a few
// tens of MB at 64 callers.
constexpr benchmark::IterationCount kSyncCalls = 100'000;
constexpr benchmark::IterationCount kAsyncCalls = 2'000;

// Each call timed on its own by every calling thread; the thread that ends
// last puts the p50 and p99 over all the run's calls into its counters (the
// others add none, so Google Benchmark's sum over threads is that figure).
// One run at a time per benchmark, as Google Benchmark runs them.
class CallLatencies {
 public:
  template <class Call>
  void measure(benchmark::State& state, Call call) {
    std::vector<float> mine;
    mine.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
      const auto t0 = std::chrono::steady_clock::now();
      call();
      mine.push_back(std::chrono::duration<float, std::nano>(std::chrono::steady_clock::now() - t0).count());
    }
    std::lock_guard lock(m_);
    all_.insert(all_.end(), mine.begin(), mine.end());
    if (++finished_ < state.threads() || all_.empty()) return;
    std::sort(all_.begin(), all_.end());
    auto at = [&](double q) { return all_[std::min(all_.size() - 1, static_cast<std::size_t>(q * all_.size()))]; };
    state.counters["p50_ns"] = at(0.50);
    state.counters["p99_ns"] = at(0.99);
    all_.clear();
    finished_ = 0;
  }

 private:
  std::mutex m_;
  std::vector<float> all_;
  int finished_ = 0;
};

void BM_SyncCommandRoundTrip(benchmark::State& state) {
  static CallLatencies latencies;
  latencies.measure(state, [] {
    std::string answer;
    auto r = std::make_shared<Resolver>("core_version", [&](bool, std::string json) { answer = std::move(json); });
    dispatch_command(shell(), InvokeMessage{"core_version", "", r});
    benchmark::DoNotOptimize(answer);
  });
}
BENCHMARK(BM_SyncCommandRoundTrip)->Threads(1)->Threads(64)->Iterations(kSyncCalls)->UseRealTime();

void BM_SyncReferenceNameLookup(benchmark::State& state) {
  static CallLatencies latencies;
  latencies.measure(state, [] { benchmark::DoNotOptimize(find_command("core_version")); });
}
BENCHMARK(BM_SyncReferenceNameLookup)->Threads(1)->Threads(64)->Iterations(kSyncCalls)->UseRealTime();

// The async path of dispatch_command: a task on the shell's runtime, then an
// offload thread that answers.
void BM_AsyncCommandRoundTrip(benchmark::State& state) {
  static CallLatencies latencies;
  Waiter w;
  latencies.measure(state, [&w] {
    auto r = std::make_shared<Resolver>("x", [&](bool, std::string) { w.signal(); });
    shell().executor().post([r] { offload(start_detached_thread, [] { return respond_unit(); }, r); });
    w.wait();
  });
}
BENCHMARK(BM_AsyncCommandRoundTrip)->Threads(1)->Threads(64)->Iterations(kAsyncCalls)->UseRealTime();

void BM_AsyncReferenceBareThread(benchmark::State& state) {
  static CallLatencies latencies;
  Waiter w;
  latencies.measure(state, [&w] {
    auto t = qv::PlainThread::try_start("qv-bench", [&w] { w.signal(); });
    t->detach();
    w.wait();
  });
}
BENCHMARK(BM_AsyncReferenceBareThread)->Threads(1)->Threads(64)->Iterations(kAsyncCalls)->UseRealTime();

void BM_EncodeProgress(benchmark::State& state) {
  const qv::sessions::TransferProgress p{"0123456789abcdef0123456789abcdef", "fedcba9876543210fedcba9876543210",
                                         1'000'000'000, 512'000'000, 0, 0, 50'000'000};
  std::string out;
  for (auto _ : state) {
    out.clear();
    (void)write_progress_payload(out, p);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeProgress);

void BM_EncodeGuidedStep(benchmark::State& state) {
  qv::sessions::GuidedStep s;
  s.alternatives = {qv::sessions::GuidedLane::LanDirect, qv::sessions::GuidedLane::ServerP2p};
  s.reason = "peer-wifi-off";
  s.peer_name = "Ann's laptop";
  s.summary = qv::sessions::TransferSummary{"holiday.jpg", 12'345'678, 3};
  s.peer_answer = qv::sessions::PeerAnswer::AcceptedOnPeerWifi;
  s.internet_why = qv::sessions::InternetWhy::WifiOff;
  std::string out;
  for (auto _ : state) {
    out.clear();
    (void)write_guided_step_payload(out, "0123456789abcdef0123456789abcdef", s);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_EncodeGuidedStep);

}  // namespace

namespace {

// new_core on an empty data folder: the whole command, dispatch to answer,
// against the core's own open of an empty folder measured alone.
void BM_NewCoreOnEmptyFolder(benchmark::State& state) {
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto home = std::filesystem::temp_directory_path() / ("qv-bench-new-core-" + std::to_string(getpid()) + "-" + std::to_string(n++));
    ShellOptions options;
    options.env = DataFolderEnv{home.string(), std::nullopt, std::nullopt};
    auto shell = std::make_unique<DesktopShell>(std::make_shared<NoWindows>(), options);
    Waiter w;
    state.ResumeTiming();
    auto r = std::make_shared<Resolver>("new_core", [&](bool, std::string) { w.signal(); });
    dispatch_command(*shell, InvokeMessage{"new_core", "", r});
    w.wait();
    state.PauseTiming();
    shell.reset();
    std::filesystem::remove_all(home);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_NewCoreOnEmptyFolder)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
