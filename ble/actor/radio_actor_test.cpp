// The radio actor over the GATT-level simulation: two radios "A" and "B" on
// one medium, one io_context and a stepped clock; what each reports to its
// core, prints on its console and logs.
#include "ble/actor/radio_handle.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/io_context.hpp>

#include "ble/actor/folded_beacon.h"
#include "ble/sim/sim_gatt.h"
#include "testing/log_capture.h"
#include "testing/recording_ble_reports.h"
#include "testing/stepped_clock.h"

namespace qv::ble::actor::detail_radio_actor_test {

using Events = std::vector<std::string>;
using ports::BleBytes;

// A 0x02 lead byte and an 8-byte token; it folds with flags byte 01, the identity form and not
// hidden.
const BleBytes kBeaconB{0x02, 1, 2, 3, 4, 5, 6, 7, 8};

// One end of the air: its simulated platform, the radio driving it, and the records of what that
// radio reported and printed. The records are shared pointers because the radio keeps its own
// references to them while this struct is returned by value and assigned.
struct Side {
  std::shared_ptr<sim::SimGattPlatform> station;
  std::shared_ptr<RadioHandle> radio;
  std::shared_ptr<testing::RecordingBleReports> reports = std::make_shared<testing::RecordingBleReports>();
  std::shared_ptr<std::vector<std::string>> console = std::make_shared<std::vector<std::string>>();
  // The reports so far without the sightings and scan states (a scan is
  // restarted, and so heard again, after every dial); clears the record.
  Events take() {
    Events out;
    for (auto& e : reports->take()) {
      // Filtered events are gone for good, so a test that asserts on a sighting must call
      // reports->take() itself.
      if (!e.starts_with("sighting ") && !e.starts_with("scan ")) out.push_back(std::move(e));
    }
    return out;
  }
  // Matches a whole console line, not a part of one.
  bool printed(std::string_view line) const {
    return std::find(console->begin(), console->end(), line) != console->end();
  }
};

// Two radios in simulated range of each other, driven by hand: the radio calls queue work, run()
// carries it out, and time moves only through step(). A test that forgets to run() after a call
// sees none of its effects.
struct Air {
  explicit Air(sim::SimMediumConfig config = {}, sim::SimGattKnobs a_knobs = {}, sim::SimGattKnobs b_knobs = {},
               RadioOptions a_options = {})
      : medium(sim::SimMedium::create(clock, config)) {
    a = make("A", a_knobs, a_options);
    b = make("B", b_knobs, {});
  }
  // The last run() lets the handlers queued by the removals finish while the sides, the medium and
  // the clock still exist.
  ~Air() {
    sim::remove_gatt_station(*medium, "A", false);
    sim::remove_gatt_station(*medium, "B", false);
    run();
  }
  Side make(const std::string& address, sim::SimGattKnobs knobs, RadioOptions options) {
    Side s;
    s.station = sim::add_gatt_station(*medium, address, std::move(knobs));
    // Unset becomes an explicit false, so the adapter is disabled only where a test asks for it.
    options.disable_adapter = options.disable_adapter.value_or(false);
    // The lambda holds its own copy of the pointer; a reference to `s` would dangle once this
    // function returns.
    options.console = [lines = s.console](std::string_view l) { lines->emplace_back(l); };
    s.radio = RadioHandle::create(s.station, ctx.get_executor(), clock, s.reports, std::move(options));
    return s;
  }
  void run() {
    // poll() leaves the context stopped when it runs out of work, and a stopped context runs
    // nothing more, so each round has to restart it first.
    ctx.restart();
    ctx.poll();
  }
  void step(std::uint64_t ms) {
    // The clock moves first, so that timers falling due within `ms` are handled in the same call.
    clock.advance(ms);
    run();
  }
  // B advertises and A's scan hears it; the records so far are dropped.
  void a_hears_b() {
    (void)b.radio->start_advertising(kBeaconB);
    (void)a.radio->start_scan();
    // A dial needs a sighting from this session, so the advert has to be heard before any test
    // connects.
    run();
    a.reports->take();
    b.reports->take();
  }
  // A dials B and its first frame makes B serve it.
  void link_a_to_b() {
    a_hears_b();
    (void)a.radio->connect("B");
    // The dial has to complete before the send below, which then travels over a link that is
    // already up.
    run();
    (void)a.radio->send("B", bytes("hi"));
    run();
    a.reports->take();
    b.reports->take();
  }
  static BleBytes bytes(std::string_view s) { return BleBytes(s.begin(), s.end()); }

  // Declared before the medium because the constructor hands it to SimMedium::create; members are
  // initialised in declaration order, whatever the initialiser list says. Destruction runs the
  // other way, so the sides go before the medium, the context and the clock.
  testing::SteppedClock clock;
  boost::asio::io_context ctx;
  std::shared_ptr<sim::SimMedium> medium;
  Side a, b;
};

// Checks presence only, for tests where other events may surround the one of interest; comparing
// take() with a full list also pins order and count.
bool has(const Events& events, std::string_view e) { return std::find(events.begin(), events.end(), e) != events.end(); }

TEST(RadioActor, ADialWalksDiscoveryAndSubscriptionBeforeTheCoreHears) {
  Air air;
  // A value set here should appear in the "up" event of both ends.
  air.medium->set_link_mtu("A", "B", 185);
  air.a_hears_b();
  (void)air.a.radio->connect("B");
  air.run();
  EXPECT_EQ(air.a.take(), (Events{"up B B central 185"}));
  EXPECT_TRUE(air.a.printed("connect(B): control chars resolved — rx=true tx=true tag=false"));
  EXPECT_TRUE(air.b.take().empty()) << "a subscribed central is not served until it writes";
  (void)air.a.radio->send("B", Air::bytes("one"));
  (void)air.a.radio->send("B", Air::bytes("two"));
  air.run();
  // The first write brings up B's side of the link and is delivered as well, so "up" precedes
  // "frame A one"; the second write does not repeat it.
  EXPECT_EQ(air.b.take(), (Events{"up A A peripheral 185", "frame A one", "frame A two"}));
  (void)air.b.radio->send("A", Air::bytes("back"));
  air.run();
  EXPECT_EQ(air.a.take(), (Events{"frame B back"}));
}

TEST(RadioActor, AttMtuFollowsTheLinksWriteLength) {
  // att_mtu = maximum write length + 3, at least 23, at most 517.
  for (auto [mtu, want] : {std::pair{23, 23}, {185, 185}, {517, 517}, {600, 517}, {3, 23}}) {
    SCOPED_TRACE(mtu);
    // A new pair for each row, so no link or sighting carries over from the previous MTU.
    Air air;
    air.medium->set_link_mtu("A", "B", static_cast<std::uint16_t>(mtu));
    air.a_hears_b();
    (void)air.a.radio->connect("B");
    air.run();
    EXPECT_EQ(air.a.take(), (Events{"up B B central " + std::to_string(want)}));
  }
}

TEST(RadioActor, TransientConnectErrorsAreRetriedThreeTimes) {
  // Builds the error a failed connect carries; `ours` says whether it belongs to the platform's
  // own error domain. The description is "e" plus the code, which the console checks below rely
  // on.
  auto err = [](int code, bool ours = true) { return std::optional(gatt::GattError{ours, code, "e" + std::to_string(code)}); };
  struct Case {
    std::vector<std::optional<gatt::GattError>> errors;
    bool up;
  };
  // Each list holds the results of successive attempts, where an empty entry is a failure without
  // an error and counts as transient. Three retries mean four attempts: the first row uses up its
  // three failures and connects on the fourth, while the second row fails on the fourth too.
  const std::vector<Case> cases{
      {{err(0), err(6), err(7)}, true},            // three transient failures, the fourth attempt connects
      {{err(10), std::nullopt, err(0), err(6)}, false},  // a fourth transient failure is final
      {{err(3)}, false},                           // not a transient code
      {{err(6, false)}, false},                    // not the platform's own error
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.errors.size());
    Air air;
    air.a_hears_b();
    // Queued before the dial, so the very first attempt already takes a failure from the list.
    air.a.station->fail_next_connects(c.errors);
    (void)air.a.radio->connect("B");
    air.run();
    const auto got = air.a.take();
    EXPECT_EQ(has(got, "up B B central 185"), c.up);
    EXPECT_EQ(has(got, "dial-failed B"), !c.up);
    std::size_t retries = 0;
    for (const auto& l : *air.a.console) retries += l.find("— transient, retrying (attempt") != std::string::npos;
    // Tells the rows apart by length: those with several errors are the transient ones, those with
    // a single error are final at once. A new row with one transient error would need another test
    // here.
    const bool all_transient = c.errors.size() > 1;
    EXPECT_EQ(retries, all_transient ? 3u : 0u);
    if (all_transient) {
      // The first error differs between the two transient rows: e0 in one, e10 in the other.
      EXPECT_TRUE(air.a.printed("connect(B): didFailToConnect: e0 — transient, retrying (attempt 1 of 3)") ||
                  air.a.printed("connect(B): didFailToConnect: e10 — transient, retrying (attempt 1 of 3)"));
    }
    if (!c.up) {
      // The failure that ends the dial is the last in the list, e6 for the second row, and its
      // description is the one printed.
      const std::string last = c.errors.back() ? c.errors.back()->description : "no error";
      EXPECT_TRUE(air.a.printed("connect(B): didFailToConnect: " + last + " — treating as connect failure"));
    }
  }
}

TEST(RadioActor, DialsThatCannotStartFailWithTheirReason) {
  {
    // C was never on the medium, so the dial is refused for want of a sighting and no connection
    // is attempted.
    Air air;
    air.a_hears_b();
    (void)air.a.radio->connect("C");
    air.run();
    EXPECT_EQ(air.a.take(), (Events{"dial-failed C"}));
    EXPECT_TRUE(air.a.printed("connect(C): no sighting this session — refusing dial (target is gone)"));
  }
  {
    sim::SimGattKnobs no_service;
    no_service.publish_control = false;
    Air air({}, {}, no_service);
    air.a_hears_b();
    (void)air.a.radio->connect("B");
    air.run();
    EXPECT_EQ(air.a.take(), (Events{"dial-failed B"}));
    EXPECT_TRUE(air.a.printed("connect(B): control service not present on peer — treating as connect failure"));
    // The missing service shows only after connecting, so the failed dial must also drop the
    // connection it had made.
    EXPECT_FALSE(air.a.station->is_connected("B"));
  }
  {
    // A peripheral without TX is retried as transient, then fails as a dial.
    sim::SimGattKnobs no_tx;
    // The control service is present here but incomplete, which uses up all three retries before
    // the dial is reported as failed.
    no_tx.publish_tx = false;
    Air air({}, {}, no_tx);
    air.a_hears_b();
    (void)air.a.radio->connect("B");
    air.run();
    EXPECT_EQ(air.a.take(), (Events{"dial-failed B"}));
    EXPECT_TRUE(air.a.printed("connect(B): no TX notify characteristic — transient, retrying (attempt 3 of 3)"));
    EXPECT_TRUE(air.a.printed("connect(B): no TX notify characteristic — treating as connect failure"));
  }
}

TEST(RadioActor, ATagReadIsASightingBeforeTheSubscription) {
  sim::SimGattKnobs tagged;
  tagged.tag_value = BleBytes{0x02, 9, 9, 9, 9, 9, 9, 9, 9};
  Air air({}, {}, tagged);
  air.a_hears_b();
  (void)air.a.radio->connect("B");
  air.run();
  // Read from the recorder directly, since Side::take() would drop the sighting this test is
  // about.
  const auto got = air.a.reports->take();
  EXPECT_TRUE(has(got, "sighting B 020909090909090909 0"));
  EXPECT_TRUE(has(got, "up B B central 185"));
}

// Disconnect with writes in flight keeps the connection until they settle.
struct DrainCase {
  // Doubles as the value expected after "reason=" in the log, so it must match the radio's wording
  // exactly.
  const char* name;
  enum { Acked, Timeout, Redial } end;
};

// Two writes are left unanswered when A disconnects. The connection must outlive the disconnect
// call, then end in one of three ways: the answers arrive, the wait runs out, or a new dial asks
// for the same peer.
TEST(RadioActor, ADisconnectWaitsForItsWritesToSettle) {
  for (auto c : {DrainCase{"acked", DrainCase::Acked}, DrainCase{"timeout", DrainCase::Timeout},
                 DrainCase{"redial", DrainCase::Redial}}) {
    SCOPED_TRACE(c.name);
    Air air;
    air.link_a_to_b();
    testing::LogCapture logs;
    // B withholds its answers from here on, so both writes are still in flight when the disconnect
    // is handled.
    air.b.station->hold_write_answers(true);
    (void)air.a.radio->send("B", Air::bytes("w1"));
    (void)air.a.radio->send("B", Air::bytes("w2"));
    (void)air.a.radio->disconnect("B");
    air.run();
    EXPECT_TRUE(air.a.station->is_connected("B")) << "two writes are still unanswered";
    switch (c.end) {
      case DrainCase::Acked: air.b.station->hold_write_answers(false); break;
      // The answers stay withheld; only the passing of five seconds on the stepped clock ends the
      // wait.
      case DrainCase::Timeout: air.step(5'000); break;
      case DrainCase::Redial: (void)air.a.radio->connect("B"); break;
    }
    air.run();
    bool cancelled = false;
    // The message is the same for all three endings, so the reason field has to match as well.
    for (const auto& e : logs.events())
      cancelled |= e.message == "central link cancelled after its pending write settled" &&
                   e.fields.find(std::string("reason=") + c.name) != std::string::npos;
    EXPECT_TRUE(cancelled);
    const auto a_events = air.a.take();
    EXPECT_FALSE(has(a_events, "lost B")) << "the core let the link go itself";
    // After a redial B is connected again over a new link, so the check that it is disconnected
    // applies only to the other two endings.
    if (c.end == DrainCase::Redial) {
      EXPECT_TRUE(has(a_events, "up B B central 185")) << "the redial connects after the old connection dropped";
      EXPECT_TRUE(air.a.printed("connect(B): previous attempt torn down — re-dialing"));
    } else {
      EXPECT_FALSE(air.a.station->is_connected("B"));
    }
  }
}

// The first dial starts at 0 s and is released at once; the second starts at 6 s. With a 12-second
// watchdog, the first timer fires at 12 s, while the second dial is half way through, and the
// second at 18 s. Only the latter may report a failure.
TEST(RadioActor, AnOlderDialWatchdogLeavesANewerLinkAlone) {
  sim::SimGattKnobs silent_peer;
  Air air({}, {}, silent_peer);
  air.a_hears_b();
  air.b.station->set_power(gatt::ManagerState::PoweredOn, gatt::ManagerState::PoweredOff);  // connects go unanswered
  air.run();
  (void)air.a.radio->connect("B");  // generation 1
  air.run();
  (void)air.a.radio->release_central("B");
  air.run();
  // Releasing a dial that is still pending reports it as failed at once, without waiting for the
  // watchdog. Taking the event here keeps the later checks about the second dial alone.
  EXPECT_EQ(air.a.take(), (Events{"dial-failed B"}));
  air.step(6'000);
  (void)air.a.radio->connect("B");  // generation 2
  air.step(6'000);                  // generation 1's watchdog fires
  // Without a generation check the first timer would end the second dial here, six seconds early.
  EXPECT_TRUE(air.a.take().empty());
  air.step(6'000);                  // generation 2's
  EXPECT_EQ(air.a.take(), (Events{"dial-failed B"}));
  EXPECT_TRUE(air.a.printed("connect(B): dial did not complete in time — treating as connect failure"));
}

// A raw central on the medium, for writes the product's central never makes.
class RawCentral final : public gatt::GattEvents {
 public:
  // One entry per answered write, in the order the answers arrive; an empty entry means the write
  // was accepted.
  std::vector<std::optional<gatt::GattError>> answers;
  bool up = false;
  // The remaining callbacks do nothing, because the probe needs only the connection and the write
  // answers.
  void central_state(gatt::ManagerState) override {}
  void discovered(const std::string&, const gatt::AdvertData&, int) override {}
  void connected(const std::string&) override { up = true; }
  void connect_failed(const std::string&, const std::optional<gatt::GattError>&) override {}
  void disconnected(const std::string&, const std::optional<gatt::GattError>&) override {}
  void services_discovered(const std::string&, const std::optional<gatt::GattError>&) override {}
  void characteristics_discovered(const std::string&, const gatt::Uuid&, const std::optional<gatt::GattError>&) override {}
  void notify_state(const std::string&, const gatt::Uuid&, bool, const std::optional<gatt::GattError>&) override {}
  void value_updated(const std::string&, const gatt::Uuid&, const gatt::Bytes&,
                     const std::optional<gatt::GattError>&) override {}
  void write_done(const std::string&, const gatt::Uuid&, const std::optional<gatt::GattError>& e) override {
    answers.push_back(e);
  }
  void services_modified(const std::string&, const std::vector<gatt::Uuid>&) override {}
  void peripheral_state(gatt::ManagerState) override {}
  void service_added(const gatt::Uuid&, const std::optional<gatt::GattError>&) override {}
  void advertising_started(const std::optional<gatt::GattError>&) override {}
  void subscribed(const std::string&, const gatt::Uuid&, std::size_t) override {}
  void unsubscribed(const std::string&, const gatt::Uuid&) override {}
  void write_requests(const std::vector<gatt::WriteRequest>&) override {}
  void ready_to_update() override {}
};

TEST(RadioActor, WritesToAnythingButRxOrWithAnOffsetAreRefused) {
  Air air;
  (void)air.b.radio->start_advertising(kBeaconB);
  air.run();
  // Drops what starting to advertise reported, so that the exact comparison at the end sees only
  // the probe's events.
  air.b.take();
  auto raw = std::make_shared<RawCentral>();
  // P is a bare station with no radio on top, which lets the test choose the characteristic and
  // the offset of each write.
  auto probe = sim::add_gatt_station(*air.medium, "P");
  probe->bind(boost::asio::make_strand(air.ctx.get_executor()), raw);
  probe->connect("B");
  air.run();
  ASSERT_TRUE(raw->up);
  // Three writes in turn: to the wrong characteristic, to RX at offset 5, and to RX at offset 0.
  // Only the last should be accepted.
  probe->write_at("B", gatt::kTxCharacteristic, 0, Air::bytes("x"));
  probe->write_at("B", gatt::kRxCharacteristic, 5, Air::bytes("x"));
  probe->write_at("B", gatt::kRxCharacteristic, 0, Air::bytes("x"));
  air.run();
  ASSERT_EQ(raw->answers.size(), 3u);
  // Codes 3 and 7 are the ATT errors "write not permitted" and "invalid offset". value_or avoids
  // reading an empty optional if the write was accepted after all.
  EXPECT_EQ(raw->answers[0].value_or(gatt::GattError{}).code, 3);
  EXPECT_EQ(raw->answers[1].value_or(gatt::GattError{}).code, 7);
  EXPECT_FALSE(raw->answers[2].has_value());
  EXPECT_EQ(air.b.take(), (Events{"up P P peripheral 185", "frame P x"}))
      << "refused writes never reach the core";
  // Air's destructor removes only A and B, so a station added by a test has to be removed by that
  // test.
  sim::remove_gatt_station(*air.medium, "P", false);
}

TEST(RadioActor, AReleasedCentralsQueuedWriteIsDroppedAndItsNextWriteIsANewLink) {
  Air air;
  air.link_a_to_b();
  (void)air.a.radio->send("B", Air::bytes("queued"));
  // Only A's Send runs: its write waits on B's queue.
  air.ctx.restart();
  // Runs exactly one handler. A full run() would deliver the frame before the release, and there
  // would be nothing left to drop.
  ASSERT_EQ(air.ctx.poll_one(), 1u);
  testing::LogCapture logs;
  (void)air.b.radio->release_peripheral("A");
  air.run();
  EXPECT_EQ(logs.count("ble rx dropped (peripheral): the core released this central (BR-18)"), 1u);
  // B's core asked for the release itself, so it hears neither the dropped frame nor a "lost"
  // event.
  EXPECT_TRUE(air.b.take().empty());
  (void)air.a.radio->send("B", Air::bytes("again"));
  air.run();
  // The release does not bar A for good: its next write brings up a fresh link, and "up" is
  // reported again before the frame.
  EXPECT_EQ(air.b.take(), (Events{"up A A peripheral 185", "frame A again"}));
}

TEST(RadioActor, AFullTransmitQueueParksSixteenFrames) {
  Air air;
  air.link_a_to_b();
  air.b.station->hold_transmit(true, 0);  // every notification is refused
  // f0 to f15 fill the sixteen places, and f16 finds the queue full and is dropped with a report.
  for (int i = 0; i < 17; ++i) (void)air.b.radio->send("A", Air::bytes("f" + std::to_string(i)));
  air.run();
  EXPECT_EQ(air.b.take(), (Events{"dropped A queue-full"}));
  air.b.station->hold_transmit(false);
  air.run();
  const auto got = air.a.take();
  // The parked frames leave in the order they were sent once transmission resumes; f16 is not
  // among them.
  ASSERT_EQ(got.size(), 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(got[i], "frame B f" + std::to_string(i));
}

TEST(RadioActor, AFrameOverTheCentralsNotifyCapIsTooLarge) {
  sim::SimGattKnobs capped;
  // The cap is inclusive: 21 bytes are refused and 20 pass. The refused frame goes first, to show
  // that it does not hold up the one behind it.
  capped.notify_cap = 20;
  Air air({}, {}, capped);
  air.link_a_to_b();
  (void)air.b.radio->send("A", BleBytes(21, 'x'));
  (void)air.b.radio->send("A", BleBytes(20, 'y'));
  air.run();
  EXPECT_EQ(air.b.take(), (Events{"dropped A too-large"}));
  EXPECT_EQ(air.a.take(), (Events{"frame B " + std::string(20, 'y')}));
}

TEST(RadioActor, PowerOffReportsEveryLinkAndForgetsTheSightings) {
  Air air;
  air.link_a_to_b();
  air.a.station->set_power(gatt::ManagerState::PoweredOff, gatt::ManagerState::PoweredOff);
  air.run();
  const auto got = air.a.take();
  EXPECT_TRUE(has(got, "lost B"));
  EXPECT_TRUE(has(got, "phase off"));
  EXPECT_EQ(air.a.radio->phase(), ports::RadioAvail::Off);
  EXPECT_TRUE(has(air.b.take(), "lost A")) << "the served end hears its central unsubscribe";
  // Starts at a value the count should not have, so the check below fails if the callback never
  // runs.
  std::size_t sightings = 99;
  // The delegate's state is read on the radio's own queue, so the count is filled in only by the
  // run() that follows; `sightings` must stay alive until then.
  air.a.radio->on_queue([&](RadioDelegate& d) { sightings = d.sighting_count(); });
  air.run();
  EXPECT_EQ(sightings, 0u);
  // With the power back a dial needs a new sighting.
  air.a.station->set_power(gatt::ManagerState::PoweredOn, gatt::ManagerState::PoweredOn);
  air.run();
  EXPECT_EQ(air.a.radio->phase(), ports::RadioAvail::Available);
}

// Three different states, unknown, resetting and powered off, all read as Off; only unsupported
// and unauthorized have phases of their own.
TEST(RadioActor, ManagerStatesMapToPhases) {
  const std::vector<std::pair<gatt::ManagerState, ports::RadioAvail>> table{
      {gatt::ManagerState::Unknown, ports::RadioAvail::Off},
      {gatt::ManagerState::Resetting, ports::RadioAvail::Off},
      {gatt::ManagerState::Unsupported, ports::RadioAvail::NoApi},
      {gatt::ManagerState::Unauthorized, ports::RadioAvail::Denied},
      {gatt::ManagerState::PoweredOff, ports::RadioAvail::Off},
      {gatt::ManagerState::PoweredOn, ports::RadioAvail::Available},
  };
  for (auto [state, phase] : table) {
    SCOPED_TRACE(manager_state_name(state));
    sim::SimGattKnobs k;
    k.central_state = state;
    Air air({}, k);
    // Until the platform has reported a state the radio claims to be available, even where the
    // state turns out to be Unauthorized. The mapped phase appears only after the scan is started
    // and the queue has run.
    EXPECT_EQ(air.a.radio->phase(), ports::RadioAvail::Available) << "before any state report";
    (void)air.a.radio->start_scan();
    air.run();
    EXPECT_EQ(air.a.radio->phase(), phase);
  }
}

TEST(RadioActor, WithTheAdapterDisabledNothingIsCreatedAndADeferredDialFailsOnRelease) {
  RadioOptions off;
  off.disable_adapter = true;
  // Only A's adapter is disabled; B advertises as usual, so A's silence is not for want of
  // something to hear.
  Air air({}, {}, {}, off);
  (void)air.b.radio->start_advertising(kBeaconB);
  (void)air.a.radio->start_advertising(kBeaconB);
  (void)air.a.radio->start_scan();
  (void)air.a.radio->connect("B");
  air.run();
  EXPECT_TRUE(air.a.console->empty()) << "no manager is created, nothing is printed";
  // Asks, without waiting in real time, whether anything sleeps until 12 seconds from now, the
  // moment a dial's watchdog would be due.
  EXPECT_FALSE(air.clock.wait_for_sleeper(air.clock.mono_ms() + 12'000, std::chrono::milliseconds(0)))
      << "no watchdog is armed";
  // The dial is neither refused nor failed here; it stays open until the core releases it, and
  // only then is "dial-failed" reported.
  EXPECT_TRUE(air.a.take().empty());
  (void)air.a.radio->release_central("B");
  air.run();
  EXPECT_EQ(air.a.take(), (Events{"dial-failed B"}));
}

TEST(FoldedBeacon, FoldsIntoOneServiceUuidAndBack) {
  const BleBytes identity_hidden{0x02, 1, 2, 3, 4, 5, 6, 7, 8, 0x01};
  const BleBytes bare{1, 2, 3, 4, 5, 6, 7, 8};
  // The byte after "41" in the text holds the flags: 03 is identity plus hidden, 00 is the bare
  // 8-byte token, and 01 is identity alone. The eight token bytes follow it.
  const std::vector<std::pair<BleBytes, std::string>> table{
      {identity_hidden, "c6e90005-0b1e-4103-0102-030405060708"},
      {bare, "c6e90005-0b1e-4100-0102-030405060708"},
      {{0x02, 1, 2, 3, 4, 5, 6, 7, 8}, "c6e90005-0b1e-4101-0102-030405060708"},
  };
  for (const auto& [beacon, text] : table) {
    SCOPED_TRACE(text);
    auto folded = fold_beacon(crypto::ByteView(beacon));
    ASSERT_TRUE(folded);
    EXPECT_EQ(gatt::uuid_text(*folded), text);
    // The connectable flag is left unset, which counts as connectable, so the beacon comes back
    // without a leading zero byte and must equal the input exactly.
    gatt::AdvertData advert{{*folded}, {}, std::nullopt};
    EXPECT_EQ(sighting_beacon(advert), beacon);
  }
  EXPECT_FALSE(fold_beacon(crypto::ByteView(BleBytes{1, 2, 3})));
}

TEST(FoldedBeacon, AdvertsNormaliseIntoSightings) {
  const gatt::Uuid folded = *fold_beacon(crypto::ByteView(BleBytes{1, 2, 3, 4, 5, 6, 7, 8}));
  const BleBytes data{0x02, 9, 9, 9, 9, 9, 9, 9, 9};
  struct Case {
    const char* name;
    gatt::AdvertData advert;
    // Empty bytes and no value differ: the first is a sighting without a beacon, the second is no
    // sighting at all.
    std::optional<BleBytes> want;
  };
  // In the last row the two bytes of service data are too short for a beacon, so the advert is
  // treated as one that merely lists the control service.
  const std::vector<Case> cases{
      {"control service only, connectable", {{gatt::kControlService}, {}, true}, BleBytes{}},
      {"control service only, not connectable", {{gatt::kControlService}, {}, false}, std::nullopt},
      {"nothing of ours", {{gatt::kTxCharacteristic}, {}, std::nullopt}, std::nullopt},
      {"service data wins over a folded UUID", {{folded}, {{gatt::kControlService, data}}, true}, data},
      {"not connectable: a zero byte, then the beacon", {{folded}, {}, false}, BleBytes{0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"too-short service data, control listed", {{gatt::kControlService}, {{gatt::kControlService, {1, 2}}}, true},
       BleBytes{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sighting_beacon(c.advert), c.want);
  }
}

TEST(RadioActor, AdvertisingFoldsTheBeaconAndStopsTheOldAdvertFirst) {
  Air air;
  (void)air.a.radio->start_advertising(BleBytes{0x02, 1, 2, 3, 4, 5, 6, 7, 8, 0x01});
  air.run();
  EXPECT_EQ(air.a.take(), (Events{"advertising up"}));
  // The UUID section is 16 bytes plus a length and a type byte, 18 in all; with 3 bytes of flags
  // that makes 21 of the 31 available, leaving 10.
  EXPECT_TRUE(air.a.printed(
      "start_advertising: folded UUID c6e90005-0b1e-4103-0102-030405060708 (uuid-list section 18B + flags 3B, "
      "headroom 10 of 31, no local name, no service data)"));
  EXPECT_TRUE(air.a.printed("peripheral control service published (RX write, TX notify)"));
  // The refusal is kept for the platform's next advertising start. The three-byte beacon below
  // does not fold and so never reaches the platform, which leaves the refusal for the valid beacon
  // after it.
  air.a.station->refuse_advertising(1);
  (void)air.a.radio->start_advertising(BleBytes{1, 2, 3});
  air.run();
  EXPECT_TRUE(air.a.printed("start_advertising: 3 beacon byte(s) do not fold into the envelope — nothing on air"));
  (void)air.a.radio->start_advertising(BleBytes{1, 2, 3, 4, 5, 6, 7, 8});
  air.run();
  // The core hears "advertising down" once over both later calls, not once for each.
  EXPECT_EQ(air.a.take(), (Events{"advertising down"}));
}

}  // namespace qv::ble::actor::detail_radio_actor_test
