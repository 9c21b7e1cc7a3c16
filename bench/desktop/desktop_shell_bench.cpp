// The desktop program under Xvfb (make bench runs it through scripts/run-gui-test):
//   StartToFirstRender: process start until the main page has loaded, against the
//     reference of a launch that a running instance takes over (process start,
//     start-up steps, hand-over, exit) measured in the same run.
//   CoreVersionRoundTrip: page -> program -> page for `core_version`, the p50
//     and p99 of each call's own latency in µs (the median of the runs' own),
//     against the dispatcher's own round trip for the same command (target
//     <= 10x; the page's clock is too coarse for a p50, so its mean is taken).
//   BootToHome: the main view loading the program's page until Home shows (a
//     guest), against the same view loading a blank app-origin page: a path the
//     program's scheme does not hold, whose refusal leaves WebKit's empty
//     document (target <= 4x, and under 1.5 s).
#include <benchmark/benchmark.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/app/tray_ring.h"

#include "desktop/app/program_commands.h"
#include "desktop/app/shell.h"
#include "testing/source_tree.h"

namespace {

using BenchClock = std::chrono::steady_clock;

// The program measured, built beside this bench.
std::string desktop_bin() { return qv::testing::sibling_program("quorvane-desktop"); }

double seconds_since(BenchClock::time_point t0) {
  return std::chrono::duration<double>(BenchClock::now() - t0).count();
}

// Starts the program with its log on a pipe and waits for the main page's load line.
double start_to_first_render(const std::string& runtime_dir) {
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE);
  g_subprocess_launcher_setenv(launcher, "XDG_RUNTIME_DIR", runtime_dir.c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher, "QV_LOG", "qv=info", TRUE);
  const auto t0 = BenchClock::now();
  GSubprocess* p = g_subprocess_launcher_spawn(launcher, nullptr, desktop_bin().c_str(), nullptr);
  g_object_unref(launcher);
  if (!p) return -1;
  GDataInputStream* lines = g_data_input_stream_new(g_subprocess_get_stdout_pipe(p));
  double took = -1;
  while (char* line = g_data_input_stream_read_line(lines, nullptr, nullptr, nullptr)) {
    const bool loaded = std::string_view(line).find("page loaded") != std::string_view::npos &&
                        std::string_view(line).find("main") != std::string_view::npos;
    g_free(line);
    if (loaded) {
      took = seconds_since(t0);
      break;
    }
  }
  g_subprocess_send_signal(p, SIGTERM);
  g_subprocess_wait(p, nullptr, nullptr);
  g_object_unref(lines);
  g_object_unref(p);
  return took;
}

double handed_over_launch(const std::string& runtime_dir) {
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE);
  g_subprocess_launcher_setenv(launcher, "XDG_RUNTIME_DIR", runtime_dir.c_str(), TRUE);
  const auto t0 = BenchClock::now();
  GSubprocess* p = g_subprocess_launcher_spawn(launcher, nullptr, desktop_bin().c_str(), "quorvane://s/bench", nullptr);
  g_object_unref(launcher);
  if (!p) return -1;
  g_subprocess_wait(p, nullptr, nullptr);
  const double took = seconds_since(t0);
  g_object_unref(p);
  return took;
}

std::string fresh_runtime_dir() {
  char tmpl[] = "/tmp/qv-bench-XXXXXX";
  return mkdtemp(tmpl);
}

void StartToFirstRender(benchmark::State& state) {
  const std::string runtime = fresh_runtime_dir();
  double reference = 0;
  for (auto _ : state) {
    const double t = start_to_first_render(runtime);
    if (t < 0) {
      state.SkipWithError("the program did not report its page");
      return;
    }
    state.SetIterationTime(t);
  }
  // Reference: a launch handed over to a running instance.
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDOUT_SILENCE);
  g_subprocess_launcher_setenv(launcher, "XDG_RUNTIME_DIR", runtime.c_str(), TRUE);
  GSubprocess* primary = g_subprocess_launcher_spawn(launcher, nullptr, desktop_bin().c_str(), nullptr);
  g_object_unref(launcher);
  const std::string sock = runtime + "/quorvane/instance.sock";
  struct stat st{};
  for (int i = 0; i < 1000 && ::stat(sock.c_str(), &st) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  for (int i = 0; i < 5; ++i) reference += handed_over_launch(runtime) / 5;
  g_subprocess_send_signal(primary, SIGTERM);
  g_subprocess_wait(primary, nullptr, nullptr);
  g_object_unref(primary);
  state.counters["reference_ms"] = reference * 1000;
  state.counters["target_ms"] = 1500;
}
BENCHMARK(StartToFirstRender)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

bool spin_bench_loop(const std::function<bool()>& done) {
  const auto end = BenchClock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (BenchClock::now() > end) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

// The program's main view over its real commands, its page loaded.
struct LoadedShell {
  qv::desktop::AppContext context;
  std::unique_ptr<qv::desktop::ShellProgramCommands> commands;
  std::unique_ptr<qv::desktop::Shell> shell;
};

// Null, with the bench skipped, where there is no display or no window.
std::unique_ptr<LoadedShell> open_loaded_shell(benchmark::State& state) {
  if (!gtk_init_check(nullptr, nullptr)) {
    state.SkipWithError("no display");
    return nullptr;
  }
  auto ctx = qv::desktop::generate_app_context();
  if (!ctx) {
    state.SkipWithError("no app context");
    return nullptr;
  }
  auto out = std::make_unique<LoadedShell>(LoadedShell{std::move(*ctx), qv::desktop::make_program_commands(), nullptr});
  auto shell = qv::desktop::Shell::create(out->context, {fresh_runtime_dir(), false}, *out->commands);
  if (!shell) {
    state.SkipWithError("no window");
    return nullptr;
  }
  out->shell = std::move(*shell);
  out->commands->attach(*out->shell);
  bool loaded = false;
  out->shell->when_loaded("main", [&] { loaded = true; });
  spin_bench_loop([&] { return loaded; });
  return out;
}

void CoreVersionRoundTrip(benchmark::State& state) {
  auto loaded_shell = open_loaded_shell(state);
  if (!loaded_shell) return;
  auto& shell = loaded_shell->shell;
  auto& commands = loaded_shell->commands;
  const int calls = static_cast<int>(state.range(0));
  std::vector<double> p50s, p99s, means;
  for (auto _ : state) {
    const std::string js = "window.__rt = null; (async () => { const d = []; const t0 = performance.now(); for (let i = 0; i < " + std::to_string(calls) +
                           "; i++) { const t = performance.now(); await window.__QV__.invoke('core_version', {}); "
                           "d.push(performance.now() - t); } d.sort((a, b) => a - b); "
                           "window.__rt = [d[d.length >> 1], d[Math.min(d.length - 1, Math.floor(d.length * 0.99))], "
                           "(performance.now() - t0) / d.length]; "
                           "})(); 0";
    bool started = false;
    shell->evaluate("main", js, [&](bool, std::string) { started = true; });
    spin_bench_loop([&] { return started; });
    double p50 = -1, p99 = -1, mean = -1;
    spin_bench_loop([&] {
      bool done = false;
      shell->evaluate("main", "window.__rt", [&](bool ok, std::string v) {
        if (ok && v != "null") {
          const auto j = nlohmann::json::parse(v);
          p50 = j.at(0).get<double>();
          p99 = j.at(1).get<double>();
          mean = j.at(2).get<double>();
        }
        done = true;
      });
      spin_bench_loop([&] { return done; });
      return p50 >= 0;
    });
    p50s.push_back(p50);
    p99s.push_back(p99);
    means.push_back(mean);
  }
  std::sort(p50s.begin(), p50s.end());
  std::sort(p99s.begin(), p99s.end());
  // The reference: the dispatcher alone, called and answered on this thread's side.
  std::vector<double> direct;
  for (int i = 0; i < calls; ++i) {
    std::mutex mu;
    std::condition_variable cv;
    bool answered = false;
    const auto t0 = BenchClock::now();
    commands->invoke("main", "core_version", "{}", [&](qv::desktop::CommandAnswer) {
      std::lock_guard lock(mu);
      answered = true;
      cv.notify_one();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return answered; });
    direct.push_back(seconds_since(t0) * 1e6);
  }
  std::sort(direct.begin(), direct.end());
  std::sort(means.begin(), means.end());
  const double direct_p50 = direct[direct.size() / 2];
  // The page's clock is coarse (WebKit rounds it to a millisecond), so its p50
  // can read 0 or 1000 µs: the ratio is taken on the mean of the calls.
  state.counters["dispatcher_p50_us"] = direct_p50;
  state.counters["mean_us"] = means[means.size() / 2] * 1000;
  state.counters["ratio"] = means[means.size() / 2] * 1000 / direct_p50;
  state.counters["target_ratio"] = 10;
  state.counters["p50_us"] = p50s[p50s.size() / 2] * 1000;
  state.counters["p99_us"] = p99s[p99s.size() / 2] * 1000;
  state.counters["calls"] = calls;
}
BENCHMARK(CoreVersionRoundTrip)->Arg(500)->Iterations(3)->Unit(benchmark::kMillisecond);

// Polls `probe` (a script answering true or false) on the main loop until it
// answers true; the seconds it took, or -1.
double until_true(qv::desktop::Shell& shell, const std::string& kick, const std::string& probe) {
  const auto t0 = BenchClock::now();
  bool kicked = false;
  shell.evaluate("main", kick, [&](bool, std::string) { kicked = true; });
  bool seen = false;
  const bool ok = spin_bench_loop([&] {
    bool done = false;
    shell.evaluate("main", probe, [&](bool ok, std::string v) {
      seen = kicked && ok && v == "true";
      done = true;
    });
    spin_bench_loop([&] { return done; });
    return seen;
  });
  return ok ? seconds_since(t0) : -1;
}

void BootToHome(benchmark::State& state) {
  auto loaded_shell = open_loaded_shell(state);
  if (!loaded_shell) return;
  auto& shell = loaded_shell->shell;
  auto& commands = loaded_shell->commands;
  // A guest: Home is the first screen after boot.
  shell->evaluate("main", "localStorage.setItem('qv.guestMode', '1'); 0", [](bool, std::string) {});
  const std::string app = std::string(qv::desktop::kAppOrigin);
  const std::string home = "location.href = '" + app + "/index.html'; 0";
  const std::string home_shown = "!!document.querySelector('[data-testid=home]')";
  const std::string blank = "location.href = '" + app + "/blank-reference.html'; 0";
  // The scheme's "not found" leaves WebKit's empty document in the view.
  const std::string blank_shown = "location.href === 'about:blank' && document.readyState === 'complete'";
  if (until_true(*shell, home, home_shown) < 0) {
    state.SkipWithError("Home never showed");
    return;
  }
  std::vector<double> boots, blanks;
  for (auto _ : state) {
    const double b = until_true(*shell, blank, blank_shown);
    const double h = until_true(*shell, home, home_shown);
    if (b < 0 || h < 0) {
      state.SkipWithError("a load never finished");
      return;
    }
    blanks.push_back(b);
    boots.push_back(h);
    state.SetIterationTime(h);
  }
  std::sort(boots.begin(), boots.end());
  std::sort(blanks.begin(), blanks.end());
  const double boot = boots[boots.size() / 2], reference = blanks[blanks.size() / 2];
  state.counters["boot_ms"] = boot * 1000;
  state.counters["blank_ms"] = reference * 1000;
  state.counters["ratio"] = boot / reference;
  state.counters["target_ratio"] = 4;
}
BENCHMARK(BootToHome)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace

// The tray's progress icon: drawing the ring and encoding it, against encoding
// the same pixels alone (the reference). The ratio of the two is the figure.
void TrayRingDrawAndEncode(benchmark::State& state) {
  unsigned percent = 0;
  for (auto _ : state) {
    auto png = qv::desktop::encode_png_rgba(qv::desktop::draw_progress_ring(percent++ % 101), qv::desktop::kRingSize, qv::desktop::kRingSize);
    benchmark::DoNotOptimize(png);
  }
}
BENCHMARK(TrayRingDrawAndEncode);

void TrayRingEncodeOnly(benchmark::State& state) {
  std::vector<std::vector<std::uint8_t>> rings;
  for (unsigned p = 0; p <= 100; ++p) rings.push_back(qv::desktop::draw_progress_ring(p));
  std::size_t i = 0;
  for (auto _ : state) {
    auto png = qv::desktop::encode_png_rgba(rings[i++ % rings.size()], qv::desktop::kRingSize, qv::desktop::kRingSize);
    benchmark::DoNotOptimize(png);
  }
}
BENCHMARK(TrayRingEncodeOnly);

BENCHMARK_MAIN();
