// A text another program copies on A's display (xclip) to that text on B's
// clipboard: A's watcher, looking every 10 ms, reads it off CLIPBOARD through
// the GTK clipboard and publishes it; B's core hears it and B's applier puts
// it on B's clipboard, which the bench looks at every 10 ms. The two devices
// are two core sessions of one account on loopback; B's clipboard is a
// simulated one, as B's program would be on a display of its own. The clock
// starts once xclip owns CLIPBOARD. Against the core alone, the reference:
// publish_text_clip on A to B's clipboard listener hearing it.
// copy_vs_publish is the ratio of the medians (the aim is at most 1.3).
#include <benchmark/benchmark.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/clip_siblings.h"
#include "bench/median.h"
#include "desktop/app/gtk_pasteboard.h"
#include "desktop/clipboard/clip_publisher.h"
#include "desktop/clipboard/clip_source.h"
#include "desktop/clipboard/clipboard_apply.h"
#include "desktop/clipboard/clipboard_watcher.h"
#include "desktop/clipboard/simulated_pasteboard.h"
#include "testing/recording_app_handle.h"

namespace {

namespace dc = qv::desktop::clipboard;
using Steady = std::chrono::steady_clock;

constexpr int kCopyRuns = 15;
constexpr auto kLook = std::chrono::milliseconds(10);

double ms_since(Steady::time_point start) { return std::chrono::duration<double, std::milli>(Steady::now() - start).count(); }

// Turns the main loop until `done` or 10 s passed.
template <class P>
bool turn_until(P done) {
  const auto end = Steady::now() + std::chrono::seconds(10);
  while (!done()) {
    if (Steady::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
  }
  return true;
}

// Whether B's clipboard holds `text` now.
bool holds(dc::SimulatedPasteboard& board, const std::string& text) {
  const auto c = board.contents();
  return !c.empty() && c.front().second == text;
}

void BM_CopiedTextToTheOtherDevicesClipboard(benchmark::State& state) {
  if (!gtk_init_check(nullptr, nullptr)) return state.SkipWithError("no display");
  g_main_context_acquire(nullptr);
  qv::bench::Siblings s;
  auto b_board = std::make_shared<dc::SimulatedPasteboard>();
  auto b_state = std::make_shared<dc::PasteboardState>([] { return dc::FocusRecord{true, 0}; });
  auto applier = std::make_shared<dc::ClipboardApplier>(std::make_shared<qv::testing::RecordingAppHandle>(), b_board,
                                                        b_state, dc::core_clip_source(s.beta));
  auto heard = std::make_shared<qv::bench::HeardTexts>(applier);
  if (auto why = qv::bench::share_clipboards(s, heard)) return state.SkipWithError(why);

  auto a_board = qv::desktop::make_gtk_pasteboard(2'000);
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  auto a_state = std::make_shared<dc::PasteboardState>([] { return dc::FocusRecord{true, 0}; });
  dc::ClipboardWatcher watcher(dc::WatcherParts{.board = a_board, .state = a_state,
                                                .publisher = dc::core_clip_publisher(s.alpha),
                                                .app = std::make_shared<qv::testing::RecordingAppHandle>()});
  std::atomic<bool> stop{false};
  std::thread looking([&] {
    while (!stop) {
      watcher.poll_once();
      std::this_thread::sleep_for(kLook);
    }
  });

  std::vector<double> copied, published;
  bool failed = false;
  for (auto _ : state) {
    for (int run = 0; run < kCopyRuns && !failed; ++run) {
      const std::string text = "copied on A, run " + std::to_string(run) + " at " + std::to_string(::getpid());
      const auto before = a_board->change_count();
      // xclip serves the copy in the background until the next copy takes CLIPBOARD.
      if (std::system(("printf '%s' '" + text + "' | xclip -i -selection clipboard >/dev/null 2>&1 &").c_str()) != 0) {
        failed = true;
        break;
      }
      if (!turn_until([&] { return a_board->change_count() != before; })) {
        failed = true;
        break;
      }
      const auto start = Steady::now();
      bool landed = false;
      while (!landed && ms_since(start) < 10'000) {
        const auto next = Steady::now() + kLook;
        turn_until([&] { return Steady::now() >= next; });
        landed = holds(*b_board, text);
      }
      if (!landed) failed = true;
      copied.push_back(ms_since(start));
    }
    for (int run = 0; run < kCopyRuns && !failed; ++run) {
      const auto start = Steady::now();
      auto report = qv::clipboard::publish_text_clip(*s.alpha, "published on A, run " + std::to_string(run));
      if (!report || report->sent != 1 || !heard->wait_for(report->clip_id)) failed = true;
      published.push_back(ms_since(start));
    }
  }
  stop = true;
  looking.join();
  qv::clipboard::set_clipboard_listener(*s.beta, nullptr);
  std::system("xclip -i -selection clipboard </dev/null >/dev/null 2>&1");
  if (failed) return state.SkipWithError("a copy or a publish did not arrive");
  const double c = qv::bench::median_of(copied), p = qv::bench::median_of(published);
  state.counters["copy_ms"] = c;
  state.counters["publish_ms"] = p;
  state.counters["copy_vs_publish"] = c / p;
}
BENCHMARK(BM_CopiedTextToTheOtherDevicesClipboard)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
