// A 16 MiB PNG another program holds on CLIPBOARD, read by this program's
// pasteboard (the GTK clipboard, INCR transfers included) against `xclip -o
// -t image/png` reading the same copy, the reference. image_vs_xclip is the
// ratio of the medians (the aim is at most 1.2).
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <chrono>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench/median.h"
#include "desktop/app/gtk_pasteboard.h"
#include "desktop/clipboard/pasteboard_targets.h"

namespace {

namespace dc = qv::desktop::clipboard;
using Steady = std::chrono::steady_clock;

constexpr std::size_t kImageBytes = 16u << 20;
constexpr int kRuns = 5;

// Runs `work` on a thread of its own while the main loop turns (the
// clipboard's answers come on it), and answers its result.
template <class F>
auto with_loop_turning(F&& work) {
  auto task = std::async(std::launch::async, std::forward<F>(work));
  while (task.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    g_main_context_iteration(nullptr, FALSE);
  }
  return task.get();
}

// The bytes a shell command writes.
std::size_t command_output_size(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return 0;
  std::vector<char> buf(1 << 20);
  std::size_t total = 0;
  for (std::size_t n = 0; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) total += n;
  ::pclose(p);
  return total;
}

void BM_ClipboardImageReadAgainstXclip(benchmark::State& state) {
  if (!gtk_init_check(nullptr, nullptr)) return state.SkipWithError("no display");
  g_main_context_acquire(nullptr);
  const auto dir = std::filesystem::temp_directory_path() / ("qv-clip-image-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto png = dir / "big.png";
  {
    std::string bytes(kImageBytes, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
    FILE* f = std::fopen(png.c_str(), "wb");
    if (f == nullptr) return state.SkipWithError("no image file");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  auto board = qv::desktop::make_gtk_pasteboard(20'000);
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  // xclip holds the copy until another program takes the selection.
  if (std::system(("xclip -i -selection clipboard -t image/png " + png.string() + " >/dev/null 2>&1").c_str()) != 0) {
    return state.SkipWithError("xclip did not take the copy");
  }
  std::vector<double> ours, xclip;
  for (auto _ : state) {
    for (int run = 0; run < kRuns; ++run) {
      auto start = Steady::now();
      const auto got = with_loop_turning([&] { return board->read(dc::target::kPng); });
      if (!got || got->size() != kImageBytes) return state.SkipWithError("the image was not read whole");
      ours.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());

      start = Steady::now();
      const std::size_t n = with_loop_turning(
          [] { return command_output_size("xclip -o -selection clipboard -t image/png 2>/dev/null"); });
      if (n != kImageBytes) return state.SkipWithError("xclip did not read the image whole");
      xclip.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  const double o = qv::bench::median_of(ours), x = qv::bench::median_of(xclip);
  state.counters["ours_ms"] = o;
  state.counters["xclip_ms"] = x;
  state.counters["image_vs_xclip"] = x > 0 ? o / x : 0;
}
BENCHMARK(BM_ClipboardImageReadAgainstXclip)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
