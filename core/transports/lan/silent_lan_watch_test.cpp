#include "core/transports/lan/silent_lan_watch.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "testing/run_awaitable.h"
#include "testing/stepped_clock.h"

namespace qv::lan {
namespace detail_silent_lan_watch_test {

constexpr std::chrono::milliseconds kBound{3'000};

struct Case {
  std::string name;
  std::vector<std::uint64_t> moves;  // ms after the start at which bytes move
  std::uint64_t heard_from = 0;      // the other wire proves the peer alive from here on
  std::uint64_t heard_until = UINT64_MAX;
  std::uint64_t run_for = 0;
  std::optional<std::uint64_t> dead_at;  // none: never declared silent
  std::uint64_t answered_until = 0;      // the peer's TCP answers a probe before this
};

// Steps the clock a millisecond at a time, moving bytes as the case says, and
// gives the step at which the watch's wait completed.
std::optional<std::uint64_t> run_case(const Case& c) {
  testing::SteppedClock clock(10'000);
  const std::uint64_t start = clock.mono_ms();
  std::atomic<bool> heard = false;
  std::atomic<bool> answers = false;
  SilentLanWatch watch(clock, kBound, [&heard] { return heard.load(); }, [&answers] { return answers.load(); });
  boost::asio::io_context io;
  std::optional<std::uint64_t> done;
  auto waiter = [](SilentLanWatch& w, const WaitClock& clk) -> boost::asio::awaitable<std::uint64_t> {
    co_await w.until_silent();
    co_return clk.mono_ms();
  };
  testing::spawn_awaitable(io, waiter(watch, clock), done);
  for (std::uint64_t t = 0; t <= c.run_for && !done; ++t) {
    if (t > 0) clock.advance(1);
    heard = t >= c.heard_from && t < c.heard_until;
    answers = t < c.answered_until;
    if (std::find(c.moves.begin(), c.moves.end(), t) != c.moves.end()) watch.moved();
    io.restart();
    io.poll();
    // The wait ends only on a step at which the check holds and the probe
    // goes unanswered.
    if (done) EXPECT_TRUE(watch.silent() && !answers) << "at " << t;
  }
  if (!done) return std::nullopt;
  return *done - start;
}

TEST(SilentLanWatch, AStalledLanWithALiveBleWireIsDeclaredDeadOnTheSteppedClockAtTheBoundAndNeverWhileBytesMove) {
  std::vector<std::uint64_t> steady;  // a byte every 2.9 s for a minute
  for (std::uint64_t t = 0; t <= 60'000; t += 2'900) steady.push_back(t);
  const std::uint64_t last = steady.back();
  for (const Case& c : {
           Case{"silent from the start, the peer heard on BLE", {}, 0, UINT64_MAX, 10'000, 3'000},
           Case{"bytes move just inside the bound for a minute", steady, 0, UINT64_MAX, 60'000, std::nullopt},
           Case{"bytes for a minute, then silence", steady, 0, UINT64_MAX, 70'000, last + 3'000},
           Case{"silent, no other wire: only the stall bound ends it", {}, UINT64_MAX, UINT64_MAX, 120'000,
                std::nullopt},
           Case{"the other wire comes up after 10 s of silence", {}, 10'000, UINT64_MAX, 20'000, 10'000},
           Case{"the other wire went before the bound", {}, 0, 2'000, 20'000, std::nullopt},
           // A receiver slow to read: its TCP still answers each probe.
           Case{"silent, the probes answered until 20 s", {}, 0, UINT64_MAX, 30'000, 21'000, 20'000},
           Case{"silent, every probe answered", {}, 0, UINT64_MAX, 120'000, std::nullopt, UINT64_MAX},
       }) {
    SCOPED_TRACE(c.name);
    const auto got = run_case(c);
    if (!c.dead_at) {
      EXPECT_FALSE(got.has_value()) << "declared silent at " << *got;
    } else {
      ASSERT_TRUE(got.has_value());
      // Within the re-check step when the other wire came up late, exactly at
      // the bound otherwise.
      EXPECT_GE(*got, *c.dead_at);
      EXPECT_LE(*got, *c.dead_at + (c.heard_from > 0 ? kBound.count() / 3 : 0));
    }
  }
}

}  // namespace detail_silent_lan_watch_test
}  // namespace qv::lan
