/*
 * Runs the revalidator on a manual clock against a host that counts its calls. Each test builds
 * its own Fixture, so the debounce time, the deferred flag and the lifecycle state start fresh.
 * The tests cover the debounce, the pass without a receiver, the deferred kick with presence on
 * and off, and the network change.
 */
#include "core/session/lifecycle/foreground_revalidate.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/manual_clock.h"

namespace qv::session {
namespace {

struct FakeHost : ForegroundHost {
  std::vector<std::string> peers{"ble-a", "ble-b"};
  std::vector<std::string> armed;
  std::size_t receiver_count = 1;
  int probes = 0, http_resets = 0, sweeps = 0;
  bool presence = true;
  std::size_t proven_links = 0;
  std::vector<std::string> invalidated_with;

  std::vector<std::string> auto_reconnect_peers() override { return peers; }
  void arm_auto_reconnect(const std::string& p) override { armed.push_back(p); }
  // The receivers are default-constructed, since spawn_probe here counts the call and never looks
  // inside them.
  std::vector<ProbedReceiver> receivers() override { return std::vector<ProbedReceiver>(receiver_count); }
  void spawn_probe(std::vector<ProbedReceiver>) override { ++probes; }
  void reset_http_clients() override { ++http_resets; }
  void retention_sweep() override { ++sweeps; }
  bool presence_on() override { return presence; }
  std::size_t invalidate_proven_ble_links(std::string_view cause) override {
    invalidated_with.emplace_back(cause);
    return proven_links;
  }
  std::vector<std::uint16_t> control_ports() override { return {53318}; }
};

constexpr std::string_view kDeferred = "WS kick deferred — no signal server configured yet (replayed on set_server_url)";

struct Fixture {
  qv::testing::ManualClock clock;
  sm::AppLifecycleTable table;
  // The revalidator keeps references to the clock and the table, so both must be declared before
  // it and outlive it.
  ForegroundRevalidator fg{clock, table};
  FakeHost host;
  int kicks = 0;
  // The hook captures this fixture's address, so a Fixture must stay where it was built once the
  // hook is installed.
  void with_kick_hook() { fg.set_ws_kick_hook([this] { ++kicks; }); }
};

TEST(ForegroundRevalidate, RepeatedForegroundsWithinTheDebounceDoTheWorkOnceButAlwaysReArmReconnect) {
  Fixture f;
  f.with_kick_hook();
  struct Step {
    std::uint64_t advance_ms;
    bool foreground;
    int probes, kicks;  // totals after the step
  };
  // The steps fall at 0, 4,000, 4,999, 5,000, 5,100 and 5,200 ms. The fourth passes because the
  // skipped calls did not move the time stored at 0. The last comes just 200 ms after the previous
  // kick, yet passes because the background step made it a real edge.
  const Step steps[] = {
      {0, true, 1, 1},      // first foreground: a real edge
      {4'000, true, 1, 1},  // repeated within 5 s: re-arm only
      {999, true, 1, 1},    // 4.999 s: still fewer than 5 whole seconds
      {1, true, 2, 2},      // 5 s since the last kick
      {100, false, 2, 2},   // background records the state and nothing else
      {100, true, 3, 3},    // a real background → foreground edge, however recent
  };
  std::size_t arms = 0;
  for (const auto& s : steps) {
    f.clock.advance(s.advance_ms);
    f.fg.revalidate(f.host, s.foreground);
    // The fake host has two peers, and each foreground call arms both, debounced or not.
    if (s.foreground) arms += 2;
    EXPECT_EQ(f.host.armed.size(), arms);
    EXPECT_EQ(f.host.probes, s.probes);
    // Resets and sweeps share the probe total, because beyond the debounce all three run in the
    // same pass.
    EXPECT_EQ(f.host.http_resets, s.probes);
    EXPECT_EQ(f.host.sweeps, s.probes);
    EXPECT_EQ(f.kicks, s.kicks);
  }
  EXPECT_EQ(f.table.state(), sm::AppLifecycleState::Foreground);
}

TEST(ForegroundRevalidate, WithoutAReceiverTheProbeIsSkippedAndSaysSo) {
  Fixture f;
  f.host.receiver_count = 0;
  qv::testing::LogCapture logs;
  f.fg.revalidate(f.host, true);
  EXPECT_EQ(f.host.probes, 0);
  EXPECT_EQ(logs.count("foreground probe: no receiver running — nothing re-validated"), 1u);
  // An empty receiver list skips the probe alone; the rest of the pass still runs.
  EXPECT_EQ(f.host.sweeps, 1);
}

TEST(ForegroundRevalidate, AKickWithoutASignalServerIsDeferredAndReplayedOnceWithPresenceOn) {
  Fixture f;
  qv::testing::LogCapture logs;
  f.fg.revalidate(f.host, true);
  EXPECT_TRUE(f.fg.ws_kick_deferred());
  EXPECT_EQ(logs.count(kDeferred), 1u);

  f.with_kick_hook();
  EXPECT_TRUE(f.fg.replay_deferred_ws_kick(true));
  // The first replay cleared the flag, so a second one finds nothing to do.
  EXPECT_FALSE(f.fg.replay_deferred_ws_kick(true));
  EXPECT_EQ(f.kicks, 1);
}

TEST(ForegroundRevalidate, PresenceOffNeverKicksAndConsumesADeferredKickWithoutKicking) {
  Fixture f;
  f.host.presence = false;
  f.fg.revalidate(f.host, true);
  // With presence off the pass never reaches the kick, so nothing is deferred either.
  EXPECT_FALSE(f.fg.ws_kick_deferred());

  f.fg.kick_signal_ws();  // deferred: no hook yet
  f.with_kick_hook();
  EXPECT_FALSE(f.fg.replay_deferred_ws_kick(false));
  // The flag is gone although no kick ran, so turning presence on later does not revive it.
  EXPECT_FALSE(f.fg.ws_kick_deferred());
  EXPECT_EQ(f.kicks, 0);
}

TEST(ForegroundRevalidate, ANetChangeMarksProvenLinksAndNeverTouchesTheListeners) {
  struct Case {
    std::size_t links;
    std::size_t moved_lines;
  };
  for (const Case c : {Case{2, 1}, Case{0, 0}}) {
    Fixture f;
    f.host.proven_links = c.links;
    qv::testing::LogCapture logs;
    f.fg.on_net_change(f.host, 0);
    // The host is asked with the same cause in both cases; a count of zero silences just the log
    // line about moved links.
    EXPECT_EQ(f.host.invalidated_with, std::vector<std::string>{"net-cost-changed"});
    EXPECT_EQ(logs.count("the network under this device moved — every proven BLE link now needs a fresh dial "
                         "before a send rides it"),
              c.moved_lines);
    EXPECT_EQ(logs.count("net change: control listener not re-validated on this edge"), 1u);
    EXPECT_EQ(f.host.probes, 0);
  }
}

}  // namespace
}  // namespace qv::session
