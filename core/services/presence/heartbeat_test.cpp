/*
 * Drives heartbeat_loop on a stepped clock and a polled io_context, so minutes of back-off run
 * without real waiting. A scripted host answers each ping from a queue and records when it came,
 * and the rig turns those times into the gaps the tests compare. Time moves only through the rig's
 * steps, and each step then polls the loop to its next wait. The delay arithmetic is checked apart
 * from the loop, and the slot test uses a real runtime instead.
 */
#include "core/services/presence/heartbeat.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <vector>

#include "core/platform/runtime/runtime_test_support.h"
#include "core/platform/runtime/safe_runtime.h"
#include "testing/eventually.h"
#include "testing/stepped_clock.h"

namespace qv::presence {
namespace heartbeat_test {

namespace asio = boost::asio;
using wires::ServerApiError;
using wires::ServerApiErrorKind;

// Draw 0 gives the lowest delay and draw 4000 the highest, 2000 ms either side of the beat. With
// five failures the doubling gives 20000 x 16 = 320000, which is cut to 300000 before the jitter,
// so the result may still reach 302000. The counts 64 and UINT32_MAX check that the doubling
// neither wraps nor shifts out of range once the ceiling is reached.
TEST(BeatDelay, BacksOffFromTwentySecondsToFiveMinutes) {
  const PresenceTimings t;
  struct Case {
    std::uint32_t failed;
    std::uint64_t low, high;
  } cases[] = {{0, 18'000, 22'000},   {1, 18'000, 22'000},   {2, 38'000, 42'000},  {3, 78'000, 82'000},
               {4, 158'000, 162'000}, {5, 298'000, 302'000}, {6, 298'000, 302'000}, {64, 298'000, 302'000},
               {UINT32_MAX, 298'000, 302'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failed);
    EXPECT_EQ(beat_delay_ms(t, c.failed, 0), c.low);
    EXPECT_EQ(beat_delay_ms(t, c.failed, 4000), c.high);
    EXPECT_EQ(beat_delay_ms(t, c.failed, 4001), c.low);  // the draw is taken modulo 4001
    // 65535 mod 4001 is 1519, so the largest draw lands 1519 ms above the low end.
    EXPECT_EQ(beat_delay_ms(t, c.failed, 65535), c.low + 65535 % 4001);
  }
}

using PingReply = wires::ApiResult<wires::PresencePingReply>;

// Replies are taken from the front, one per ping, and ping_times and candidates grow together, so
// index i in both belongs to the same ping.
class ScriptedHost final : public HeartbeatHost {
 public:
  explicit ScriptedHost(const WaitClock& clock) : clock_(clock) {}
  std::deque<PingReply> replies;  // an empty script answers success
  std::vector<std::uint64_t> ping_times;
  std::vector<std::optional<std::string>> candidates;
  int applied = 0, failed = 0, recycled = 0, before = 0;

  void before_ping() override { ++before; }
  std::optional<std::string> lan_candidate() override {
    // Read before ping() appends its time, so the first, third and later odd pings carry a
    // candidate and the others carry none.
    return ping_times.size() % 2 == 0 ? std::optional<std::string>("cand") : std::nullopt;
  }
  PingReply ping(const std::optional<std::string>& candidate) override {
    ping_times.push_back(clock_.mono_ms());
    candidates.push_back(candidate);
    if (replies.empty()) return wires::PresencePingReply{};
    PingReply r = std::move(replies.front());
    replies.pop_front();
    return r;
  }
  void apply_answer(const wires::PresencePingReply&) override { ++applied; }
  void ping_failed(const ServerApiError&) override { ++failed; }
  void recycle_server() override { ++recycled; }
  // 2000 mod 4001 - 2000 is 0, so the loop tests can expect exact gaps.
  std::uint16_t jitter_draw() override { return 2000; }  // the delay's middle

 private:
  const WaitClock& clock_;
};

PingReply transient() { return std::unexpected(ServerApiError::of(ServerApiErrorKind::Transport, "connection refused")); }
PingReply rate_limited() { return std::unexpected(ServerApiError::rate_limited("slow down", 5)); }
PingReply revoked() { return std::unexpected(ServerApiError::of(ServerApiErrorKind::DeviceRevoked, "revoked")); }

// The clock is declared first because the host refers to it and the loop holds its address:
// members are destroyed in reverse order, so it goes last.
struct LoopRig {
  ::qv::testing::SteppedClock clock;
  asio::io_context io;
  std::shared_ptr<PresenceKick> kick = std::make_shared<PresenceKick>(0);
  std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>(clock);

  void start() {
    asio::co_spawn(io, heartbeat_loop({host, kick, &clock, PresenceTimings{}}), asio::detached);
    // Runs the loop up to its first wait, which includes the ping it sends without any delay.
    io.poll();
  }
  // Steps the clock and lets the loop run to its next wait.
  void step(std::uint64_t ms) {
    clock.advance(ms);
    io.poll();
  }
  // The gaps between consecutive pings.
  std::vector<std::uint64_t> gaps() const {
    std::vector<std::uint64_t> out;
    for (std::size_t i = 1; i < host->ping_times.size(); ++i) out.push_back(host->ping_times[i] - host->ping_times[i - 1]);
    return out;
  }
  void kick_now() {
    // The value must change to count as a new kick; the poll then lets the loop wake and start its
    // settle pause before the clock moves again.
    kick->publish(kick->get() + 1);
    io.poll();
  }
};

TEST(HeartbeatLoop, BeatsAtOnceThenBacksOffWhileFailingAndRecoversOnSuccess) {
  LoopRig rig;
  for (int i = 0; i < 6; ++i) rig.host->replies.push_back(transient());
  rig.start();
  ASSERT_EQ(rig.host->ping_times.size(), 1u);
  // Each gap is stepped as gap - 1 and then 1, so a beat that came a millisecond early would show
  // up as a shorter gap.
  for (std::uint64_t gap : {20'000, 40'000, 80'000, 160'000, 300'000, 300'000, 20'000}) {
    rig.step(gap - 1);
    rig.step(1);
  }
  EXPECT_EQ(rig.gaps(), (std::vector<std::uint64_t>{20'000, 40'000, 80'000, 160'000, 300'000, 300'000, 20'000}));
  EXPECT_EQ(rig.host->failed, 6);
  EXPECT_EQ(rig.host->recycled, 2);  // after the third and the sixth failure in a row
  // Eight pings in all: six scripted failures, then two successes once the script is empty. The
  // first success already brings the delay back to 20 s.
  EXPECT_EQ(rig.host->applied, 2);
  EXPECT_EQ(rig.host->before, 8);
  EXPECT_EQ(rig.host->candidates[0], "cand");
  EXPECT_EQ(rig.host->candidates[1], std::nullopt);
}

// Two counts are kept apart here. The run towards a recycle goes 1, 2, 0, 1 and never reaches 3,
// while the back-off count goes 1, 2, 3, 4.
TEST(HeartbeatLoop, ARateLimitRestartsTheRecycleCountButStillBacksOff) {
  LoopRig rig;
  for (auto r : {transient(), transient(), rate_limited(), transient(), revoked()}) rig.host->replies.push_back(r);
  rig.start();
  for (std::uint64_t gap : {20'000, 40'000, 80'000, 160'000, 160'000}) rig.step(gap);
  // The revocation counts no failure: the delay after it is that of four.
  EXPECT_EQ(rig.gaps(), (std::vector<std::uint64_t>{20'000, 40'000, 80'000, 160'000, 160'000}));
  EXPECT_EQ(rig.host->recycled, 0);
  EXPECT_EQ(rig.host->failed, 4);
}

TEST(HeartbeatLoop, AKickBeatsAfterTheSettleTimeAndKicksTogetherMakeOneBeat) {
  LoopRig rig;
  rig.start();
  rig.step(5'000);
  rig.kick_now();
  rig.step(99);
  EXPECT_EQ(rig.host->ping_times.size(), 1u);
  rig.kick_now();  // during the pause: taken with the first
  rig.kick_now();
  rig.step(1);
  ASSERT_EQ(rig.host->ping_times.size(), 2u);
  EXPECT_EQ(rig.gaps().back(), 5'100u);
  // The next beat is due 20 s after the kicked one, at 25100 ms. No ping before then also shows
  // that the two later kicks left nothing pending.
  rig.step(19'999);
  EXPECT_EQ(rig.host->ping_times.size(), 2u);
  rig.step(1);
  EXPECT_EQ(rig.host->ping_times.size(), 3u);
}

TEST(HeartbeatLoop, EndsWhenItsHostIsGone) {
  LoopRig rig;
  rig.start();
  std::weak_ptr<ScriptedHost> weak = rig.host;
  rig.host.reset();
  EXPECT_TRUE(weak.expired());  // the sleeping loop holds no strong handle
  // The loop notices the missing host only when its sleep ends; with no sleeper left on the clock
  // afterwards, it has returned rather than waited again.
  rig.step(20'000);
  EXPECT_FALSE(rig.clock.next_sleeper().has_value());
}

TEST(HeartbeatSlot, ASecondStartAbortsTheFirst) {
  std::atomic<int> gone{0};
  auto rt = runtime_test::make_runtime();
  HeartbeatSlot slot;
  const JoinHandle first = rt->spawn(runtime_test::hold_forever(runtime_test::make_probe(gone)));
  const JoinHandle second = rt->spawn(runtime_test::hold_forever(runtime_test::make_probe(gone)));
  slot.replace(first);
  slot.replace(second);
  // An abort takes effect on the runtime's own time, so the end of the task is awaited rather than
  // checked at once.
  ASSERT_TRUE(::qv::testing::eventually([&] { return first.is_finished(); }));
  EXPECT_FALSE(second.is_finished());
  EXPECT_TRUE(slot.running());
  slot.stop();
  ASSERT_TRUE(::qv::testing::eventually([&] { return second.is_finished(); }));
  EXPECT_FALSE(slot.running());
  slot.stop();  // nothing left to stop
}

}  // namespace heartbeat_test
}  // namespace qv::presence
