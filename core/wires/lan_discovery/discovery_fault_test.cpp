// The fault policy over a manual clock: pauses, back-off, restarts and the
// ways a pause ends early.
#include "core/wires/lan_discovery/discovery_fault.h"

#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "core/obs/metrics.h"
#include "core/wires/lan_discovery/discovery_socket.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"

namespace qv::lan {
namespace {

// Pacing whose sleeps advance a manual clock and are recorded; `on_sleep`
// can raise the stop flag or change the lifecycle mid-pause.
struct FaultPacingFixture {
  qv::testing::ManualClock clock;
  std::vector<std::uint64_t> sleeps;
  std::optional<sm::AppLifecycleState> lifecycle = sm::AppLifecycleState::Background;
  std::function<void()> on_sleep;
  DiscoveryPacing pacing;

  FaultPacingFixture() {
    pacing.clock = &clock;
    pacing.sleep_ms = [this](std::uint64_t ms) {
      sleeps.push_back(ms);
      clock.advance(ms);
      if (on_sleep) on_sleep();
    };
    pacing.lifecycle = [this] { return lifecycle; };
  }
  std::uint64_t slept() const {
    std::uint64_t t = 0;
    for (auto s : sleeps) t += s;
    return t;
  }
};

// A socket on a free loopback port whose restarts succeed.
std::shared_ptr<DiscoverySocket> fault_test_socket() {
  auto s = lan_discovery_socket(0, [] { return parse_ipv4("127.0.0.1"); }, true);
  EXPECT_TRUE(s);
  return *s;
}

const QvError kSendRefused(ErrorKind::Transport, "send multicast: Network is unreachable");

TEST(DiscoveryFault, FourShortPausesThenAGrowingBackOff) {
  FaultPacingFixture f;
  qv::testing::LogCapture logs;
  auto socket = fault_test_socket();
  std::atomic<bool> stop{false};
  DiscoveryFaultState state;
  const auto degraded_before = obs::metrics_counter(kTransportDegradedCounter)->load();

  std::vector<std::uint64_t> pauses;
  for (int i = 0; i < 4; ++i) {
    const auto before = f.slept();
    auto r = handle_discovery_fault(kSendRefused, "nearby advert send", *socket, stop, state, f.pacing);
    ASSERT_EQ(r.outcome, FaultOutcome::Resume);
    pauses.push_back(f.slept() - before);
  }
  EXPECT_EQ(pauses, (std::vector<std::uint64_t>{200, 200, 200, 200}));
  EXPECT_EQ(logs.count("nearby advert send failed (transient): send multicast: Network is unreachable"), 4u);
  EXPECT_EQ(obs::metrics_counter(kTransportDegradedCounter)->load(), degraded_before);

  // Each degraded pass re-creates the socket and sets the streak back to 0, so
  // keeping the streak at 5 shows the back-off alone: 1, 2, 4, 8, 16, 30, 30 s.
  pauses.clear();
  for (int i = 0; i < 7; ++i) {
    state.streak = 4;
    const auto before = f.slept();
    auto r = handle_discovery_fault(kSendRefused, "nearby advert send", *socket, stop, state, f.pacing);
    ASSERT_EQ(r.outcome, FaultOutcome::Resume);
    EXPECT_EQ(state.streak, 0u);
    pauses.push_back(f.slept() - before);
  }
  EXPECT_EQ(pauses, (std::vector<std::uint64_t>{1000, 2000, 4000, 8000, 16000, 30000, 30000}));
  EXPECT_EQ(obs::metrics_counter(kTransportDegradedCounter)->load(), degraded_before + 7);
  EXPECT_EQ(logs.count("nearby advert send: discovery socket re-created — resuming"), 7u);
  for (auto s : f.sleeps) EXPECT_LE(s, 100u);
}

TEST(DiscoveryFault, AStopEndsABackOffWithinOneSlice) {
  FaultPacingFixture f;
  auto socket = fault_test_socket();
  std::atomic<bool> stop{false};
  DiscoveryFaultState state;
  state.streak = 4;
  state.backoff_ms = 30'000;
  f.on_sleep = [&] {
    if (f.slept() >= 12'000) stop = true;
  };
  auto r = handle_discovery_fault(kSendRefused, "nearby recv", *socket, stop, state, f.pacing);
  EXPECT_EQ(r.outcome, FaultOutcome::Stopped);
  EXPECT_LE(f.slept(), 12'100u);
}

TEST(DiscoveryFault, AMoveToTheForegroundEndsThePause) {
  FaultPacingFixture f;
  auto socket = fault_test_socket();
  std::atomic<bool> stop{false};
  DiscoveryFaultState state;
  state.streak = 4;
  state.backoff_ms = 16'000;
  f.on_sleep = [&] {
    if (f.slept() >= 3'000) f.lifecycle = sm::AppLifecycleState::Foreground;
  };
  auto r = handle_discovery_fault(kSendRefused, "nearby recv", *socket, stop, state, f.pacing);
  EXPECT_EQ(r.outcome, FaultOutcome::Resume);  // not stopped: the loop retries now
  EXPECT_EQ(f.slept(), 3'000u);

  // Already in the foreground when the pause began: it runs its whole length.
  FaultPacingFixture g;
  g.lifecycle = sm::AppLifecycleState::Foreground;
  EXPECT_EQ(discovery_pause(1'000, stop, g.pacing), PauseEnd::Elapsed);
  EXPECT_EQ(g.slept(), 1'000u);
}

TEST(DiscoveryFault, RestartOutcomesDecideTheLoop) {
  FaultPacingFixture f;
  qv::testing::LogCapture logs;
  std::atomic<bool> stop{false};
  std::atomic<int> asks{0};
  auto s = lan_discovery_socket(0, [&]() -> std::optional<Ipv4Bytes> {
    ++asks;
    return parse_ipv4("127.0.0.1");
  }, true);
  ASSERT_TRUE(s);
  DiscoveryFaultState state;
  state.streak = 4;
  auto r = handle_discovery_fault(kSendRefused, "nearby recv", **s, stop, state, f.pacing);
  EXPECT_EQ(r.outcome, FaultOutcome::Resume);

  // An address no interface holds refuses the join on restart only when the
  // service does not tolerate it: "no usable network yet", streak kept.
  std::atomic<int> strict_asks{0};
  auto strict = lan_discovery_socket(0, [&]() -> std::optional<Ipv4Bytes> {
    return strict_asks.fetch_add(1) > 0 ? parse_ipv4("192.0.2.123") : parse_ipv4("127.0.0.1");
  }, false);
  ASSERT_TRUE(strict) << strict.error().text;
  state = {};
  state.streak = 4;
  r = handle_discovery_fault(kSendRefused, "quick share", **strict, stop, state, f.pacing);
  EXPECT_EQ(r.outcome, FaultOutcome::Resume);
  EXPECT_EQ(state.streak, 5u);
  bool logged = false;
  for (const auto& e : logs.events()) {
    logged |= e.message.rfind("quick share: socket re-create failed (no usable network yet) — will retry: join "
                              "multicast group on 192.0.2.123: ", 0) == 0;
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace qv::lan
