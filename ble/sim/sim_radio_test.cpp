#include "ble/sim/sim_radio.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/asio/io_context.hpp>

#include "ble/sim/sim_medium.h"
#include "testing/recording_ble_reports.h"
#include "testing/stepped_clock.h"

namespace qv::ble::sim::detail_sim_radio_test {

using Events = std::vector<std::string>;
using ports::BleBytes;

// Two radios, "A" and "B", on one medium, driven by one io_context and a
// stepped clock.
struct Air {
  explicit Air(SimMediumConfig config = {}, SimRadioKnobs a_knobs = {}, SimRadioKnobs b_knobs = {})
      : medium(SimMedium::create(clock, config)) {
    a_knobs.disable_adapter = a_knobs.disable_adapter.value_or(false);
    b_knobs.disable_adapter = b_knobs.disable_adapter.value_or(false);
    a = medium->add_radio("A", ctx.get_executor(), ra, a_knobs);
    b = medium->add_radio("B", ctx.get_executor(), rb, b_knobs);
  }
  void run() {
    ctx.restart();
    ctx.poll();
  }
  void step(std::uint64_t ms) {
    clock.advance(ms);
    run();
  }
  // B advertises and A's scan hears it; the events so far are dropped.
  void a_hears_b() {
    (void)b->start_advertising({1, 2, 3, 4, 5, 6, 7, 8});
    (void)a->start_scan();
    run();
    ra->take();
    rb->take();
  }
  // B advertises, A scans and hears it, A dials B, and A's first frame makes
  // B serve it.
  void link_a_to_b() {
    (void)b->start_advertising({2, 1, 2, 3, 4, 5, 6, 7, 8});
    (void)a->start_scan();
    run();
    (void)a->connect("B");
    run();
    (void)a->send("B", bytes("hi"));
    run();
    ra->take();
    rb->take();
  }
  static BleBytes bytes(std::string_view s) { return BleBytes(s.begin(), s.end()); }

  testing::SteppedClock clock;
  boost::asio::io_context ctx;
  std::shared_ptr<testing::RecordingBleReports> ra = std::make_shared<testing::RecordingBleReports>();
  std::shared_ptr<testing::RecordingBleReports> rb = std::make_shared<testing::RecordingBleReports>();
  std::shared_ptr<SimMedium> medium;
  std::shared_ptr<SimRadio> a, b;
};

TEST(SimRadio, SightingDialAndFramesBothWays) {
  Air air;
  (void)air.b->start_advertising({2, 1, 2, 3, 4, 5, 6, 7, 8});
  (void)air.a->start_scan();
  air.run();
  EXPECT_EQ(air.rb->take(), (Events{"advertising up"}));
  EXPECT_EQ(air.ra->take(), (Events{"scan running", "sighting B 020102030405060708 -50"}));

  (void)air.a->connect("B");
  air.run();
  // The central hears of the link once subscribed; the peripheral not before
  // the central's first write.
  EXPECT_EQ(air.ra->take(), (Events{"up B B central 185"}));
  EXPECT_EQ(air.rb->take(), Events{});

  (void)air.a->send("B", Air::bytes("one"));
  (void)air.a->send("B", Air::bytes("two"));
  air.run();
  (void)air.b->send("A", Air::bytes("back"));
  air.run();
  EXPECT_EQ(air.rb->take(), (Events{"up A A peripheral 185", "frame A one", "frame A two"}));
  EXPECT_EQ(air.ra->take(), (Events{"frame B back"}));

  // The central lets go: the peripheral hears the unsubscribe, the central
  // (which asked) hears nothing.
  (void)air.a->disconnect("B");
  air.run();
  EXPECT_EQ(air.ra->take(), Events{});
  EXPECT_EQ(air.rb->take(), (Events{"lost A"}));
}

TEST(SimRadio, DialsThatCannotComplete) {
  {
    SCOPED_TRACE("a peer never heard: fails at once");
    Air air;
    (void)air.a->connect("B");
    air.run();
    EXPECT_EQ(air.ra->take(), (Events{"dial-failed B"}));
  }
  {
    SCOPED_TRACE("a heard peer that is not serving: fails at once");
    Air air;
    (void)air.b->start_advertising({1, 2, 3, 4, 5, 6, 7, 8});
    (void)air.a->start_scan();
    air.run();
    (void)air.b->stop_advertising();
    air.medium->set_phase("B", ports::RadioAvail::Off);
    air.run();
    air.ra->take();
    (void)air.a->connect("B");
    air.run();
    EXPECT_EQ(air.ra->take(), (Events{"dial-failed B"}));
  }
  // A peer gone from the medium: the 12 s watchdog of a dial alone fails it.
  // The second dial comes after the first was withdrawn, or takes the first
  // one's entry over (nothing fails at once then).
  for (const bool withdrawn : {true, false}) {
    SCOPED_TRACE(withdrawn ? "redial after release_central" : "redial over the pending dial");
    Air air;
    air.a_hears_b();
    air.medium->remove_radio("B", false);
    (void)air.a->connect("B");  // generation 1
    air.run();
    air.step(6'000);
    if (withdrawn) (void)air.a->release_central("B");
    air.run();
    EXPECT_EQ(air.ra->take(), withdrawn ? Events{"dial-failed B"} : Events{});
    (void)air.a->connect("B");  // generation 2, armed at 6 s
    air.run();
    EXPECT_EQ(air.ra->take(), Events{});
    EXPECT_EQ(air.a->dial_generation(), 2u);
    air.step(6'000);  // generation 1's watchdog fires; it does not touch generation 2
    EXPECT_EQ(air.ra->take(), Events{});
    air.step(5'999);
    EXPECT_EQ(air.ra->take(), Events{});
    air.step(1);
    EXPECT_EQ(air.ra->take(), (Events{"dial-failed B"}));
  }
}

TEST(SimRadio, ShortenedWatchdogsTakeEffect) {
  SimRadioKnobs quick;
  quick.timings.radio_dial_watchdog_ms = 2'000;
  Air air({}, quick);
  air.a_hears_b();
  air.medium->remove_radio("B", false);
  (void)air.a->connect("B");
  air.run();
  air.step(1'999);
  EXPECT_EQ(air.ra->take(), Events{});
  air.step(1);
  EXPECT_EQ(air.ra->take(), (Events{"dial-failed B"}));
}

// A second connect to a peer we already dial or hold takes the entry over
// under its own generation: one link, reported up, and no dial failure.
TEST(SimRadio, RedialTakesTheEntryOver) {
  {
    SCOPED_TRACE("two dials before the peer answers: one link comes up, and stays");
    Air air;
    air.a_hears_b();
    (void)air.a->connect("B");
    (void)air.a->connect("B");
    air.run();
    EXPECT_EQ(air.ra->take(), (Events{"up B B central 185"}));
    air.step(12'000);
    EXPECT_EQ(air.ra->take(), Events{});
    (void)air.a->send("B", Air::bytes("hi"));
    air.run();
    EXPECT_EQ(air.rb->take(), (Events{"up A A peripheral 185", "frame A hi"}));
  }
  {
    SCOPED_TRACE("a link already up: the redial lands on it at once");
    Air air;
    air.link_a_to_b();
    (void)air.a->connect("B");
    air.run();
    EXPECT_EQ(air.ra->take(), (Events{"up B B central 185"}));
    air.step(12'000);
    EXPECT_EQ(air.ra->take(), Events{});
  }
}

TEST(SimRadio, DisabledAdapterStaysOffTheAir) {
  SimRadioKnobs off;
  off.disable_adapter = true;
  Air air({}, off);
  EXPECT_TRUE(air.a->adapter_disabled());
  (void)air.b->start_advertising({1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_TRUE(air.a->start_scan());
  EXPECT_TRUE(air.a->start_advertising({2, 9, 9, 9, 9, 9, 9, 9, 9}));
  EXPECT_TRUE(air.a->connect("B"));
  air.run();
  air.step(60'000);  // no watchdog was armed
  EXPECT_EQ(air.ra->take(), Events{});
  EXPECT_EQ(air.a->phase(), ports::RadioAvail::Available);
  // The kept dial is failed when the core withdraws it.
  EXPECT_TRUE(air.a->release_central("B"));
  air.run();
  EXPECT_EQ(air.ra->take(), (Events{"dial-failed B"}));
}

// The switch counts when set to anything, even nothing.
TEST(SimRadio, AdapterSwitchFromTheEnvironment) {
  for (const char* value : {"", "1"}) {
    SCOPED_TRACE(value);
    ::setenv(ports::kBleDisableAdapterEnv, value, 1);
    EXPECT_TRUE(ports::ble_adapter_disabled());
    testing::SteppedClock clock;
    boost::asio::io_context ctx;
    auto medium = SimMedium::create(clock);
    EXPECT_TRUE(medium->add_radio("X", ctx.get_executor())->adapter_disabled());
    ::unsetenv(ports::kBleDisableAdapterEnv);
  }
  EXPECT_FALSE(ports::ble_adapter_disabled());
}

TEST(SimRadio, FramesThatCannotBeDelivered) {
  SimMediumConfig config;
  config.default_mtu = 23;
  Air air(config);
  air.link_a_to_b();

  (void)air.a->send("nobody", Air::bytes("x"));
  air.run();
  EXPECT_EQ(air.ra->take(), (Events{"dropped nobody no-link"}));

  // The served central's notify cap is att_mtu - 3.
  (void)air.b->send("A", BleBytes(21, 'x'));
  (void)air.b->send("A", BleBytes(20, 'y'));
  air.run();
  EXPECT_EQ(air.rb->take(), (Events{"dropped A too-large"}));
  EXPECT_EQ(air.ra->take(), (Events{"frame B " + std::string(20, 'y')}));

  air.medium->drop_sends("B", ports::FrameDropKind::QueueFull, 1);
  (void)air.b->send("A", Air::bytes("1"));
  (void)air.b->send("A", Air::bytes("2"));
  air.run();
  EXPECT_EQ(air.rb->take(), (Events{"dropped A queue-full"}));
  EXPECT_EQ(air.ra->take(), (Events{"frame B 2"}));

  air.medium->lose_frames("A", "B", 1);
  (void)air.a->send("B", Air::bytes("lost"));
  (void)air.a->send("B", Air::bytes("kept"));
  air.run();
  EXPECT_EQ(air.ra->take(), Events{});
  EXPECT_EQ(air.rb->take(), (Events{"frame A kept"}));
}

TEST(SimRadio, SilentLinkStaysUpUntilProbedGone) {
  Air air;
  air.link_a_to_b();
  air.medium->set_link_silent("B", "A", true);
  (void)air.a->send("B", Air::bytes("x"));
  (void)air.b->send("A", Air::bytes("y"));
  EXPECT_EQ(air.a->probe_idle_links(), std::nullopt);
  (void)air.b->probe_idle_links();
  air.run();
  EXPECT_EQ(air.ra->take(), Events{});
  EXPECT_EQ(air.rb->take(), Events{});

  // B vanishes without a word: only the probe finds the link gone.
  air.medium->remove_radio("B", false);
  air.run();
  EXPECT_EQ(air.ra->take(), Events{});
  (void)air.a->probe_idle_links();
  air.run();
  EXPECT_EQ(air.ra->take(), (Events{"lost B"}));
}

TEST(SimRadio, ReleasedCentralWritesAgainAsANewLink) {
  Air air;
  air.link_a_to_b();
  (void)air.b->release_peripheral("A");
  (void)air.b->release_peripheral("A");
  air.run();
  EXPECT_EQ(air.rb->take(), Events{});
  // B forgot A without telling it; A's next write is a first write again.
  (void)air.a->send("B", Air::bytes("again"));
  air.run();
  EXPECT_EQ(air.rb->take(), (Events{"up A A peripheral 185", "frame A again"}));
}

TEST(SimRadio, PowerLossEndsEverythingAndPowerOnResumes) {
  Air air;
  air.link_a_to_b();
  air.medium->set_phase("A", ports::RadioAvail::Off);
  air.run();
  EXPECT_EQ(air.a->phase(), ports::RadioAvail::Off);
  EXPECT_EQ(air.ra->take(), (Events{"lost B", "phase off", "scan stopped"}));
  EXPECT_EQ(air.rb->take(), (Events{"lost A"}));

  air.medium->set_phase("A", ports::RadioAvail::Available);
  air.run();
  // The scan the core still wants starts again and hears B at once.
  EXPECT_EQ(air.ra->take(), (Events{"phase available", "scan running", "sighting B 020102030405060708 -50"}));
}

TEST(SimRadio, LatencyInVirtualTimeKeepsOrder) {
  SimMediumConfig config;
  config.latency_ms = 40;
  config.default_mtu = 517;
  config.rssi = -61;
  Air air(config);
  (void)air.b->start_advertising({9, 9, 9, 9, 9, 9, 9, 9});
  (void)air.a->start_scan();
  air.run();
  EXPECT_EQ(air.ra->take(), (Events{"scan running"}));
  air.step(40);
  EXPECT_EQ(air.ra->take(), (Events{"sighting B 0909090909090909 -61"}));
  air.rb->take();
  (void)air.a->connect("B");
  air.run();
  air.step(40);  // the request reaches B
  EXPECT_EQ(air.ra->take(), Events{});
  air.step(40);  // the answer reaches A
  EXPECT_EQ(air.ra->take(), (Events{"up B B central 517"}));
  for (char c : std::string("abcdef")) (void)air.a->send("B", BleBytes{static_cast<std::uint8_t>(c)});
  air.run();
  air.step(39);
  EXPECT_EQ(air.rb->take(), Events{});
  air.step(1);
  EXPECT_EQ(air.rb->take(),
            (Events{"up A A peripheral 517", "frame A a", "frame A b", "frame A c", "frame A d", "frame A e",
                    "frame A f"}));
}

TEST(SimRadio, RepeatedSightingsWhileScanning) {
  SimMediumConfig config;
  config.sighting_interval_ms = 1'000;
  Air air(config);
  (void)air.b->start_advertising({1, 1, 1, 1, 1, 1, 1, 1});
  (void)air.a->start_scan();
  air.run();
  EXPECT_EQ(air.ra->take().size(), 2u);  // scan running, the first sighting
  air.step(1'000);
  air.step(1'000);
  EXPECT_EQ(air.ra->take(), (Events{"sighting B 0101010101010101 -50", "sighting B 0101010101010101 -50"}));
  (void)air.a->stop_scan();
  air.step(5'000);
  EXPECT_EQ(air.ra->take(), Events{});
}

TEST(SimRadio, AnswersItsKnobs) {
  SimRadioKnobs k;
  k.caps.flags = {true, true, true, false};
  k.link_limit = 3;
  k.served_centrals_ceiling = 10;
  k.refuse_advertising = true;
  k.refuse_scan = true;
  Air air({}, k);
  EXPECT_FALSE(air.a->capabilities().both_roles());
  EXPECT_EQ(air.a->link_limit(), 3u);
  EXPECT_EQ(air.a->served_centrals_ceiling(), 10u);
  EXPECT_EQ(air.b->link_limit(), std::nullopt);
  EXPECT_TRUE(air.a->flag_query());
  (void)air.a->start_advertising({1, 1, 1, 1, 1, 1, 1, 1});
  (void)air.a->start_scan();
  air.run();
  EXPECT_EQ(air.ra->take(), (Events{"advertising down", "scan refused"}));
}

}  // namespace qv::ble::sim::detail_sim_radio_test
