/*
 * Drives the watcher, its probe step and the arming function on a stepped clock and a hand-polled
 * io_context, so hours of waiting cost no real time and probe times can be compared exactly. The
 * watcher tests script the probe's answers and record when each probe ran, counted from the start.
 * The probe-step tests use a link table of their own and a fake dial, and the last test puts the
 * armed pieces together.
 */
#include "core/services/nearby/watcher/lan_watcher.h"

#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/services/nearby/watcher/arm_lan_watcher.h"
#include "core/services/nearby/watcher/lan_watch_tick.h"
#include "testing/fake_control_transport.h"
#include "testing/run_awaitable.h"
#include "testing/stepped_clock.h"

namespace qv::nearby {
namespace detail_lan_watcher_test {

using ::testing::Test;

// Only BLE and LAN lines carry a flag of their own; for the other kinds both flags stay false, and
// the kind passed to admit() tells them apart.
std::shared_ptr<testing::FakeControlTransport> line_of(WireKind k) {
  return std::make_shared<testing::FakeControlTransport>(
      testing::FakeTransportFlags{.ble = k == WireKind::Ble, .lan = k == WireKind::Lan});
}

class LanWatcherTest : public Test {
 protected:
  // Starts the watcher over a mirror of `kinds`; probes answer from `answers`
  // (a failure once they run out).
  void start(std::vector<WireKind> kinds) {
    mirror = std::make_shared<ControlMirror>(clock);
    for (WireKind k : kinds) mirror->admit(k, line_of(k));
    LanWatcherConfig cfg;
    cfg.clock = &clock;
    cfg.mirror = mirror;
    cfg.stop = stop;
    cfg.wake = wake;
    // The mirror and the config must share this one wake. Without it mark_dead() would not reach
    // the watcher, and the tests that expect a probe soon after a death would wait out the full
    // back-off.
    mirror->set_death_wake(wake);
    cfg.attempts = attempts;
    cfg.pre_step = [this]() -> boost::asio::awaitable<void> {
      ++pre_steps;
      co_return;
    };
    cfg.net_changes = net_changes;
    cfg.probe = [this]() -> boost::asio::awaitable<Result<std::shared_ptr<ports::ControlTransport>>> {
      // Recorded before the answer is chosen, so failed and successful probes both leave a time.
      probe_times.push_back(clock.mono_ms() - t0);
      // The exchange empties the hook before it is called, so it does not run again in the probe
      // it brings about.
      if (during_probe) std::exchange(during_probe, nullptr)();
      if (!answers.empty()) {
        auto a = answers.front();
        answers.erase(answers.begin());
        co_return a;
      }
      co_return std::unexpected(QvError(ErrorKind::Transport, "no LAN candidate confirmed a data path"));
    };
    cfg.upgrade_hook = [this] { ++upgrades; };
    // Read before the watcher is spawned and with the clock standing still, so the first wait
    // starts exactly at time 0 of `probe_times`.
    t0 = clock.mono_ms();
    boost::asio::co_spawn(io, run_lan_watcher(std::move(cfg)), [this](std::exception_ptr) { ended = true; });
    // Runs the watcher up to its first wait. With a LAN wire alive, the first pre-step has already
    // happened when start() returns.
    io.poll();
  }
  // Stops the running watcher and forgets what it did, for the next case.
  void TearDownWatcher() {
    if (!mirror) return;
    stop->notify();
    io.poll();
    // The io_context stops once the finished watcher leaves it without work, and a stopped context
    // runs nothing until it is restarted.
    io.restart();
    // The old stop has fired and a waiter remembers that, so the next watcher needs new wakes.
    // `answers`, `pre_steps` and `upgrades` are not reset here.
    stop = std::make_shared<sessions::NegotiationWake>();
    wake = std::make_shared<sessions::NegotiationWake>();
    attempts = std::make_shared<std::atomic<std::uint64_t>>(0);
    net_changes = std::make_shared<lan::ManualNetChangeNotifier>();
    probe_times.clear();
    ended = false;
  }
  // Takes a time since the start, not a length, and does nothing once that time has passed.
  // Polling after each 100 ms step lets a wait that ends at 2'000 be seen at 2'000; times that are
  // not multiples of 100 would be rounded up.
  void step_to(std::uint64_t since_start_ms) {
    while (clock.mono_ms() - t0 < since_start_ms) {
      clock.advance(100);
      io.poll();
    }
  }

  testing::SteppedClock clock;  // outlives the coroutines the io_context destroys
  // Kills the wire and checks the next probe comes within the short nap.
  void expect_probe_within_the_nap_after_death_of(std::size_t index) {
    const std::size_t before = probe_times.size();
    mirror->mark_dead(index, "recv: connection reset");
    const std::uint64_t died = clock.mono_ms() - t0;
    step_to(died + 2'000);
    // Exactly one more probe is expected, and the check must stop the helper on failure because
    // the next line indexes that entry.
    ASSERT_EQ(probe_times.size(), before + 1);
    EXPECT_LE(probe_times[before] - died, 2'000u);
  }

  boost::asio::io_context io;
  std::uint64_t t0 = 0;
  std::shared_ptr<ControlMirror> mirror;
  sessions::SharedWake stop = std::make_shared<sessions::NegotiationWake>();
  sessions::SharedWake wake = std::make_shared<sessions::NegotiationWake>();
  std::shared_ptr<std::atomic<std::uint64_t>> attempts = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<Result<std::shared_ptr<ports::ControlTransport>>> answers;
  std::vector<std::uint64_t> probe_times;
  std::shared_ptr<lan::ManualNetChangeNotifier> net_changes = std::make_shared<lan::ManualNetChangeNotifier>();
  std::function<void()> during_probe;  // run once, inside the next probe
  int pre_steps = 0;
  int upgrades = 0;
  bool ended = false;
};

TEST_F(LanWatcherTest, WithALanWireAliveItNeverProbesAndWakesEveryFiveSeconds) {
  start({WireKind::Ble, WireKind::Lan});
  EXPECT_EQ(pre_steps, 1);
  step_to(4'900);
  EXPECT_EQ(pre_steps, 1);
  step_to(5'000);
  EXPECT_EQ(pre_steps, 2);
  step_to(60'000);
  // One pre-step at the start and one at each 5 s mark up to 60 s: 1 + 12 = 13.
  EXPECT_EQ(pre_steps, 13);
  EXPECT_TRUE(probe_times.empty());
  EXPECT_EQ(attempts->load(), 0u);
  stop->notify();
  io.poll();
  EXPECT_TRUE(ended);
}

TEST_F(LanWatcherTest, FailedProbesBackOffTwoFourEightSixteenThenThirty) {
  start({WireKind::Ble});
  step_to(120'000);
  // The gaps are 4, 8, 16 and then 30 s, because doubling 16 gives 32 and the cap cuts it to 30.
  EXPECT_EQ(probe_times, (std::vector<std::uint64_t>{2'000, 6'000, 14'000, 30'000, 60'000, 90'000, 120'000}));
  EXPECT_EQ(attempts->load(), 7u);
  EXPECT_EQ(pre_steps, 0);  // the best wire is BLE: the pre-step does nothing
}

TEST_F(LanWatcherTest, ASuccessfulProbeRetiresDirectWifiKeepsTheStandbysAndResetsTheBackOff) {
  // The first answer fails the probe at 2 s, which makes the next wait 4 s, so the LAN line is
  // admitted at 6 s.
  answers = {std::unexpected(QvError(ErrorKind::Transport, "down")), line_of(WireKind::Lan)};
  start({WireKind::Ble, WireKind::ServerSignal, WireKind::PeerWifi});
  step_to(6'000);
  ASSERT_EQ(upgrades, 1);
  const auto w = mirror->wires();
  // A retired wire stays in the list as a dead entry, so the indexes still follow the order of
  // admission and the LAN wire comes last, at 3.
  ASSERT_EQ(w.size(), 4u);
  EXPECT_TRUE(w[0].alive);   // Ble
  EXPECT_TRUE(w[1].alive);   // ServerSignal
  EXPECT_FALSE(w[2].alive);  // PeerWifi, superseded
  EXPECT_EQ(w[3].kind, WireKind::Lan);
  EXPECT_TRUE(w[3].alive);
  // The LAN wire dies: the watcher probes again within the short nap, not
  // after the idle interval or a grown back-off.
  step_to(7'000);
  // The wait began at 6 s and the wire dies at 7 s, inside the nap. The watcher notices when the
  // nap ends at 8 s and probes then, instead of at 11 s when the idle interval would end.
  expect_probe_within_the_nap_after_death_of(3);
}

TEST_F(LanWatcherTest, AWireDeathCutsALongBackOffShort) {
  start({WireKind::Ble, WireKind::ServerSignal});
  step_to(30'000 + 100);  // four failed probes: the next wait is 30 s
  ASSERT_EQ(probe_times.size(), 4u);
  // The relay wire dies at 30.1 s while BLE stays alive. The wait began at 30 s, so its nap ends
  // at 32 s and the probe comes 1.9 s after the death; left alone, it would have come at 60 s.
  expect_probe_within_the_nap_after_death_of(1);
}

TEST_F(LanWatcherTest, ANetworkChangeProbesAtOnceAndStartsTheBackOffAgain) {
  struct Case {
    const char* name;
    std::uint64_t change_at;  // ms after the start, the watcher waiting
    std::vector<std::uint64_t> probes;
  };
  const std::vector<Case> cases{
      // In a 30 s back-off (four failed probes): probed at the change, then
      // 4 s later, as after a first failure.
      {"in a long back-off", 31'000, {2'000, 6'000, 14'000, 30'000, 31'000, 35'000}},
      // In the short nap before the first probe.
      {"in the first nap", 500, {500, 4'500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDownWatcher();
    start({WireKind::Ble});
    step_to(c.change_at);
    net_changes->bump();
    // Polled without moving the clock, so the probe is recorded at the very time of the change.
    io.poll();
    // Runs to the last expected probe. The one at the change fails and doubles the reset 2 s
    // back-off, which gives 31 + 4 = 35 s and 0.5 + 4 = 4.5 s.
    step_to(c.probes.back());
    EXPECT_EQ(probe_times, c.probes);
  }
}

TEST_F(LanWatcherTest, ANetworkChangeDuringAProbeEndsTheNextWaitAtOnce) {
  start({WireKind::Ble});
  during_probe = [this] { net_changes->bump(); };
  step_to(2'000);
  // The change lands inside the probe at 2 s and is remembered, so the next nap ends without any
  // time passing and the second probe has the same time. The change is then used up: the failed
  // second probe is followed by an ordinary 4 s wait, up to 6 s.
  EXPECT_EQ(probe_times, (std::vector<std::uint64_t>{2'000, 2'000}));
  step_to(6'000);
  EXPECT_EQ(probe_times, (std::vector<std::uint64_t>{2'000, 2'000, 6'000}));
}

TEST_F(LanWatcherTest, AFullMirrorRefusingTheLanWireEndsTheWatcher) {
  answers = {line_of(WireKind::Lan)};
  start({WireKind::Ble, WireKind::ServerSignal, WireKind::PeerWifi});
  std::optional<Status> sent;  // makes the direct Wi-Fi wire the active one
  testing::spawn_awaitable(io, mirror->send(wires::Pause{"s"}), sent);
  io.poll();
  ASSERT_TRUE(sent && *sent);
  ASSERT_TRUE(mirror->admit(WireKind::PeerWifi, line_of(WireKind::PeerWifi)));  // beside the active one
  ASSERT_EQ(mirror->wire_count(), 4u);
  step_to(2'000);
  // The probe at 2 s does answer with a line, so it is the refused admission that ends the
  // watcher; a failed probe would only have lengthened the wait. The upgrade hook must stay
  // silent, as no LAN wire joined the mirror.
  EXPECT_TRUE(ended);
  EXPECT_EQ(upgrades, 0);
}

// --- the probe step ---

class LanWatchTickTest : public Test {
 protected:
  // The link rows and the tick must carry the same text, because rows of another session are
  // passed over.
  static constexpr const char* kSession = "0123456789abcdef0123456789abcdef";
  void link_up(std::optional<std::string> local_ip) {
    sm::PeerWifiLinkKey k{"peer", 7, sm::PeerWifiLane::Host};
    links.apply(sm::PeerWifiLinkEvent::open(k, "owner", kSession), 0);
    links.apply(sm::PeerWifiLinkEvent::consent_answer(k, true), 0);
    links.apply(sm::PeerWifiLinkEvent::formed(k, sm::PeerWifiLinkDetails{.local_ip = std::move(local_ip)}), 0);
  }
  LanWatchTick tick(std::vector<wires::Candidate> setup, std::optional<std::string> sighted) {
    LanWatchTick t;
    t.peer_device_id = "peerdevice";
    t.session_id_text = kSession;
    t.setup = std::move(setup);
    // The text is parsed while the tick is built and dereferenced unchecked, so a case must give a
    // sighted address that parses.
    if (sighted) t.sighted = [s = *parse_candidate_addr(*sighted)] { return std::optional(s); };
    // Replaces the default process-wide table, so links left by other tests cannot change the
    // result.
    t.links = &links;
    return t;
  }
  sm::PeerWifiLinkTable links;
};

TEST_F(LanWatchTickTest, TheSightedAddressGoesFirstOnceAndNeverOnTheDirectGroup) {
  using C = wires::Candidate;
  struct Case {
    const char* name;
    // Three states in one field: none means no link at all, an empty text means a link that has no
    // address yet, and other text is the link's address.
    std::optional<std::string> link_ip;  // a direct link is up with this local address
    std::vector<C> setup;
    std::optional<std::string> sighted;
    std::vector<C> want;
  };
  const std::vector<Case> cases = {
      {"no link: sighted in front", std::nullopt, {{"lan-host", "10.0.0.7:5000"}}, "10.0.0.9:5000",
       {{"lan-host", "10.0.0.9:5000"}, {"lan-host", "10.0.0.7:5000"}}},
      {"sighted already listed", std::nullopt, {{"lan-host", "10.0.0.7:5000"}}, "10.0.0.7:5000",
       {{"lan-host", "10.0.0.7:5000"}}},
      {"group /24 dropped, sighted on it skipped", "192.168.49.1",
       {{"lan-host", "192.168.49.20:5000"}, {"lan-host", "10.0.0.7:5000"}, {"lan-host", "not an address"}},
       "192.168.49.30:5000", {{"lan-host", "10.0.0.7:5000"}, {"lan-host", "not an address"}}},
      {"link without an address yet: everything is on it", "", {{"lan-host", "10.0.0.7:5000"}}, "10.0.0.9:5000", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new table for each case, so a link from one case does not filter the candidates of the
    // next.
    sm::PeerWifiLinkTable fresh;
    if (c.link_ip) {
      sm::PeerWifiLinkKey k{"peer", 7, sm::PeerWifiLane::Host};
      fresh.apply(sm::PeerWifiLinkEvent::open(k, "owner", kSession), 0);
      fresh.apply(sm::PeerWifiLinkEvent::consent_answer(k, true), 0);
      std::optional<std::string> ip;
      // The empty text must become a missing address. Passed on as text it would fail to parse,
      // the row would be skipped, and the candidates would be kept instead of dropped.
      if (!c.link_ip->empty()) ip = *c.link_ip;
      fresh.apply(sm::PeerWifiLinkEvent::formed(k, sm::PeerWifiLinkDetails{.local_ip = ip}), 0);
    }
    auto t = tick(c.setup, c.sighted);
    t.links = &fresh;
    EXPECT_EQ(lan_watch_candidates(t), c.want);
  }
}

TEST_F(LanWatchTickTest, AProbeLeavingFromLoopbackIsRefusedDuringADirectLink) {
  link_up("192.168.49.1");
  boost::asio::io_context io;
  // The same dial is tried with the link and then with an empty table, which shows that loopback
  // is refused because of the link and not by itself.
  for (bool linked : {true, false}) {
    SCOPED_TRACE(linked);
    sm::PeerWifiLinkTable none;
    auto t = tick({{"lan-host", "10.0.0.7:5000"}}, std::nullopt);
    if (!linked) t.links = &none;
    t.probe.dial = [](ports::SocketEndpoint) -> boost::asio::awaitable<Result<ProbeConnection>> {
      co_return std::make_shared<testing::FakeControlTransport>(
          testing::FakeTransportFlags{.lan = true, .local = ports::SocketAddr{"127.0.0.1", 40000}});
    };
    t.probe.handshake = [](ports::ControlTransport&) -> boost::asio::awaitable<Status> { co_return Status{}; };
    auto got = testing::run_awaitable(io, lan_watch_tick(t));
    ASSERT_TRUE(got.has_value());
    if (linked) {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error().text, kLanProbeOnDirectGroup);
      EXPECT_FALSE(t.confirmed->get());
    } else {
      ASSERT_TRUE(*got);
      ASSERT_TRUE(t.confirmed->get());
      // What is confirmed is the candidate that was dialed, not the local end of the connection.
      EXPECT_EQ(t.confirmed->get()->address().to_string(), "10.0.0.7");
    }
  }
}

TEST(CandidateFreshness, StaleCandidatesAreReStampedOnce) {
  CandidateFreshness f(1'000);
  // The stamp is 1'000, so the age here is 119'999, one short of the limit; at 121'000 it is
  // exactly 120'000 and counts as stale. The new stamp then makes the age at 121'001 just 1.
  EXPECT_FALSE(f.check(120'999, 120'000));
  EXPECT_TRUE(f.check(121'000, 120'000));
  EXPECT_EQ(f.stamped(), 121'000u);
  EXPECT_FALSE(f.check(121'001, 120'000));
}

}  // namespace detail_lan_watcher_test
}  // namespace qv::nearby

namespace qv::nearby {
namespace detail_lan_watcher_test {

// The armed watcher probes the session's candidates through the path probe,
// is woken by the mirror's wire deaths, and ends when the session stops it.
TEST(ArmLanUpgradeWatcher, ProbesTheCandidatesWakesOnAWireDeathAndStops) {
  testing::SteppedClock clock;
  boost::asio::io_context io;
  auto mirror = std::make_shared<ControlMirror>(clock);
  mirror->admit(WireKind::Ble, line_of(WireKind::Ble));
  mirror->admit(WireKind::ServerSignal, line_of(WireKind::ServerSignal));
  std::vector<std::string> dialed;
  LanWatcherArming arming;
  arming.mirror = mirror;
  arming.clock = &clock;
  arming.tick.peer_device_id = "peerdevice";
  arming.tick.session_id_text = std::string(32, 'a');
  arming.tick.setup = {{"lan-host", "10.0.0.7:5000"}};
  sm::PeerWifiLinkTable no_links;
  arming.tick.links = &no_links;
  arming.tick.probe.clock = &clock;
  arming.tick.probe.dial = [&](ports::SocketEndpoint ep) -> boost::asio::awaitable<Result<ProbeConnection>> {
    dialed.push_back(ep.address().to_string());
    co_return std::unexpected(QvError(ErrorKind::Transport, "connection refused"));
  };
  arming.tick.probe.handshake = [](ports::ControlTransport&) -> boost::asio::awaitable<Status> { co_return Status{}; };
  auto upgraded = std::make_shared<int>(0);
  arming.upgrade_hook = [upgraded] { ++*upgraded; };
  const ArmedLanWatcher armed = arm_lan_upgrade_watcher(io.get_executor(), std::move(arming));
  const std::uint64_t t0 = clock.mono_ms();
  auto step_to = [&](std::uint64_t ms) {
    while (clock.mono_ms() - t0 < ms) {
      clock.advance(100);
      // A context that ran out of work in an earlier poll stays stopped, and poll() would do
      // nothing without this.
      io.restart();
      io.poll();
    }
  };
  // The spawned watcher cannot run before the first poll, 100 ms after `t0`, so its waits count
  // from there and the fourth probe needs the extra 100 ms.
  step_to(30'100);  // probes at 2, 6, 14 and 30 s; the next wait is 30 s
  ASSERT_EQ(dialed.size(), 8u);  // each pass tries the candidate twice
  EXPECT_EQ(dialed[0], "10.0.0.7");
  EXPECT_EQ(armed.attempts->load(), 4u);
  mirror->mark_dead(1, "relay gone");
  step_to(32'100);
  // The death brings the fifth probe at the end of the nap; the 30 s back-off alone would have put
  // it near 60 s.
  EXPECT_EQ(armed.attempts->load(), 5u);
  armed.stop->notify();
  step_to(100'000);
  // A watcher still running would have probed again well before 100 s, so an unchanged count shows
  // that the stop took effect.
  EXPECT_EQ(armed.attempts->load(), 5u);
  EXPECT_EQ(*upgraded, 0);
}

}  // namespace detail_lan_watcher_test
}  // namespace qv::nearby
