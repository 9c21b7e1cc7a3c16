// The shell's command round trip (dispatch to answer) for a synchronous and an
// asynchronous command, at 1 and 64 concurrent callers, and the encode of the
// two hottest event payloads. References measured in the same run: the name
// lookup alone (sync), and a bare detached pthread start plus hand-back
// (async: the one thread per call the offload rule asks for).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <thread>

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

void BM_SyncCommandRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    std::string answer;
    auto r = std::make_shared<Resolver>("core_version", [&](bool, std::string json) { answer = std::move(json); });
    dispatch_command(shell(), InvokeMessage{"core_version", "", r});
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_SyncCommandRoundTrip)->Threads(1)->Threads(64)->UseRealTime();

void BM_SyncReferenceNameLookup(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(find_command("core_version"));
}
BENCHMARK(BM_SyncReferenceNameLookup)->Threads(1)->Threads(64)->UseRealTime();

// The async path of dispatch_command: a task on the shell's runtime, then an
// offload thread that answers.
void BM_AsyncCommandRoundTrip(benchmark::State& state) {
  Waiter w;
  for (auto _ : state) {
    auto r = std::make_shared<Resolver>("x", [&](bool, std::string) { w.signal(); });
    shell().executor().post([r] { offload(start_detached_thread, [] { return respond_unit(); }, r); });
    w.wait();
  }
}
BENCHMARK(BM_AsyncCommandRoundTrip)->Threads(1)->Threads(64)->UseRealTime();

void BM_AsyncReferenceBareThread(benchmark::State& state) {
  Waiter w;
  for (auto _ : state) {
    auto t = qv::PlainThread::try_start("qv-bench", [&w] { w.signal(); });
    t->detach();
    w.wait();
  }
}
BENCHMARK(BM_AsyncReferenceBareThread)->Threads(1)->Threads(64)->UseRealTime();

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
