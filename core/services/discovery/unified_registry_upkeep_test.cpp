// The registry's upkeep over a manual clock and fake ports: the windows of
// the sweep, what a lost LAN, an unpair and visibility off leave behind.
#include "core/services/discovery/unified_registry_fixture_test.h"

namespace qv::discovery {
namespace {

using namespace registry_test;

// One row with a single beacon leg, left alone for `age` milliseconds. `trusted` gives the row a
// friend account id, which decides whether a stale beacon removes the row or only takes it
// offline.
struct BeaconCase {
  std::int64_t age;
  bool trusted;
  std::string want;  // event of the sweep, "" for none
};

TEST(RegistryUpkeep, BeaconStalenessAtTheEdge) {
  // The limit is exclusive: at 30'000 ms the beacon still counts and the sweep stays silent, at
  // 30'001 ms it is stale. The row without an account then goes ("L k"), the one with an account
  // stays and is updated ("U k").
  for (const auto& c : {BeaconCase{30'000, false, ""}, BeaconCase{30'001, false, "L k"},
                        BeaconCase{30'001, true, "U k"}, BeaconCase{30'000, true, ""}}) {
    RegistryFixture f;
    f.held([&](HeldRegistry& h) {
      UnifiedDeviceRow r;
      r.key = "k";
      r.ble_addr = "AA";
      if (c.trusted) r.friend_account_id = "acct";
      h.s.rows.emplace("k", r);
      h.set_row_leg("k", kLegBeacon, true, "ble beacon");
      h.apply_flags(h.s.rows.at("k"));
      return 0;
    });
    f.clock.advance(static_cast<std::uint64_t>(c.age));
    f.reg.periodic_sweep();
    auto got = f.take();
    // A silent sweep gives an empty list, compared as "", so front() is not called on an empty
    // vector.
    EXPECT_EQ(got.empty() ? "" : got.front(), c.want) << c.age << " trusted=" << c.trusted;
    if (c.want == "U k") {
      // The kept row must not go on offering a Bluetooth address that was last heard of too long
      // ago, so flag and address go together.
      auto r = *f.row("k");
      EXPECT_FALSE(r.on_ble);
      EXPECT_FALSE(r.ble_addr);
      EXPECT_EQ(r.link_state, LinkState::Offline);
    }
  }
}

// The pin runs from the newer of the wire's and the beacon's last refresh,
// both at the start here; the dial hint from the LAN loss, also at the start.
TEST(RegistryUpkeep, WirePinAndDialHintExpireAfter120Seconds) {
  // The last age at which both are kept, and the first at which both expire.
  for (std::int64_t age : {120'000, 120'001}) {
    SCOPED_TRACE(age);
    RegistryFixture f;
    // Has to exist before the sweep, since the log lines it writes are checked at the end of the
    // pass.
    qv::testing::LogCapture logs;
    f.held([&](HeldRegistry& h) {
      UnifiedDeviceRow r;
      r.key = "w";
      r.friend_account_id = "acct";
      r.ble_addr = "AA:BB";
      h.s.rows.emplace("w", r);
      h.set_row_leg("w", kLegWire, true, "control wire up");
      h.set_row_leg("w", kLegBeacon, true, "ble beacon");
      h.apply_flags(h.s.rows.at("w"));
      UnifiedDeviceRow d;
      d.key = "d";
      d.paired = true;
      d.lan_control_addr = "10.0.0.5:53318";
      h.s.rows.emplace("d", d);
      // The LAN leg is already down, so the address is what the sweep can take from this row. Its
      // expiry therefore shows as an update, "U d", and the paired row itself remains.
      h.set_row_leg("d", kLegLan, false, "lan lost");
      h.touch_lane("d", kLegLan, "hint clock runs from the loss");
      return 0;
    });
    f.clock.advance(static_cast<std::uint64_t>(age));
    f.reg.periodic_sweep();
    auto got = f.take();
    // The lambda returns by value, so this is a copy of the legs as the sweep left them, which can
    // be read outside `held`.
    const auto w_legs = f.held([](HeldRegistry& h) { return h.s.legs.at("w"); });
    if (age == 120'000) {
      EXPECT_TRUE(got.empty());
      EXPECT_TRUE(w_legs[kLegWire].up);
      // Alone, a beacon 120'000 ms old would be far past its 30'000 ms limit; the wire pin is what
      // still holds it up.
      EXPECT_TRUE(w_legs[kLegBeacon].up);
      EXPECT_EQ(f.row("d")->lan_control_addr, "10.0.0.5:53318");
      continue;
    }
    EXPECT_EQ(got, (std::vector<std::string>{"U w", "U d"}));
    EXPECT_FALSE(f.row("d")->lan_control_addr);
    auto w = *f.row("w");
    EXPECT_FALSE(w.on_ble);
    EXPECT_FALSE(w.ble_addr);
    // The expired pin clears the beacon leg whole; a wire that merely went
    // down would leave the beacon's last refresh behind.
    EXPECT_EQ(w_legs[kLegBeacon], PresenceLeg{});
    EXPECT_EQ(w_legs[kLegWire], PresenceLeg{});
    bool down = false;
    // The results are or-ed over all captured events, so one matching line is enough. The space
    // after "id=w" keeps longer ids that begin with w from matching.
    for (const auto& e : logs.events()) {
      down |= e.fields.find("id=w ") != std::string::npos && e.fields.find("cause=control wire down") != std::string::npos;
    }
    EXPECT_TRUE(down);
  }
}

TEST(RegistryUpkeep, ALiveLinkKeepsThePinWithNoEvents) {
  RegistryFixture f;
  const auto id = registry_test_id(4);
  f.ports.live_links.insert(id);
  f.held([&](HeldRegistry& h) {
    UnifiedDeviceRow r;
    r.key = id;
    r.device_id = id;
    h.s.rows.emplace(id, r);
    h.set_row_leg(id, kLegWire, true, "control wire up");
    h.apply_flags(h.s.rows.at(id));
    return 0;
  });
  for (int i = 0; i < 10; ++i) {
    // The pins are refreshed before the sweep in each round, so the sweep meets a pin of age zero.
    // In the other order it would meet one a full interval old.
    f.clock.advance(kWirePinRefreshMs);
    f.reg.refresh_wire_pins();
    f.reg.periodic_sweep();
  }
  EXPECT_TRUE(f.take().empty());
  // The row has neither a beacon leg nor a Bluetooth address: the wire leg alone sets `on_ble`.
  EXPECT_TRUE(f.row(id)->on_ble);
}

TEST(RegistryUpkeep, DarkRecordsAreDroppedAfter120Seconds) {
  RegistryFixture f;
  f.held([&](HeldRegistry& h) {
    h.set_row_leg("acct:x", kLegRelay, false, "friend account offline");
    return 0;
  });
  // No row was made for this key, only a leg record, so the check has to look into the legs and
  // not at f.row().
  auto has = [&] { return f.held([](HeldRegistry& h) { return h.s.legs.contains("acct:x"); }); };
  f.clock.advance(119'999);
  f.reg.periodic_sweep();
  EXPECT_TRUE(has());
  // This limit is inclusive: the record survives 119'999 ms and is gone at exactly 120'000 ms, an
  // age at which a wire pin or a dial hint is still kept.
  f.clock.advance(1);
  f.reg.periodic_sweep();
  EXPECT_FALSE(has());
}

TEST(RegistryUpkeep, LanLossKeepsTrustedRowsAndRemovesStrangers) {
  RegistryFixture f;
  const auto stranger = registry_test_id(10), own = registry_test_id(11);
  // Being listed as a sibling is the one difference between the two devices, and it decides which
  // row survives the loss.
  f.ports.siblings.insert(own);
  f.reg.upsert_lan_advert(f.advert(10));
  f.reg.upsert_lan_advert(f.advert(11));
  // Empties the events of the two adverts, so that the next take() holds only what the losses
  // caused.
  f.take();
  f.reg.lan_lost(stranger);
  f.reg.lan_lost(own);
  EXPECT_EQ(f.take(), (std::vector<std::string>{"L " + stranger, "U " + own}));
  auto r = *f.row(own);
  EXPECT_FALSE(r.on_lan);
  EXPECT_EQ(r.lan_control_addr, "10.77.0.1:53318");  // the dial hint lasts 120 s from the loss
  EXPECT_EQ(r.link_state, LinkState::Offline);
  f.clock.advance(120'001);
  f.reg.periodic_sweep();
  EXPECT_EQ(f.take(), std::vector<std::string>{"U " + own});
  EXPECT_FALSE(f.row(own)->lan_control_addr);
}

TEST(RegistryUpkeep, UnpairOutcomes) {
  // `want` is the letter of the expected event: L when nothing else holds the row after the
  // unpairing, U when the LAN or the shared account still does.
  struct Case {
    bool on_lan;
    bool same_account;
    std::string want;
  };
  for (const auto& c : {Case{false, false, "L"}, Case{true, false, "U"}, Case{false, true, "U"}}) {
    RegistryFixture f;
    const auto id = registry_test_id(12);
    f.ports.pairings[id] = {"P", "phone", "00000000000000cc"};
    if (c.same_account) f.ports.siblings.insert(id);
    f.reg.upsert_paired(id);
    if (c.on_lan) f.reg.upsert_lan_advert(f.advert(12));
    f.take();
    f.reg.unpair(id);
    auto got = f.take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.want + " " + id) << c.on_lan << c.same_account;
    // Only an updated row can be looked up; after "L" there is no row to dereference.
    if (c.want == "U") EXPECT_FALSE(f.row(id)->paired);
  }
}

TEST(RegistryUpkeep, VisibilityOffCleanUp) {
  RegistryFixture f;
  const auto stranger = registry_test_id(20), own = registry_test_id(21), wired = registry_test_id(22);
  f.ports.siblings.insert(own);
  for (int n : {20, 21, 22}) f.reg.upsert_lan_advert(f.advert(n));
  f.held([&](HeldRegistry& h) {
    h.set_row_leg(wired, kLegWire, true, "control wire up");
    return 0;
  });
  f.take();
  f.reg.clear_for_visibility_off();
  // The wired device appears in neither event: its control wire holds the row, which even stays on
  // the LAN.
  EXPECT_EQ(f.take(), (std::vector<std::string>{"L " + stranger, "U " + own}));
  auto r = *f.row(own);
  EXPECT_FALSE(r.on_lan);
  EXPECT_EQ(r.lan_control_addr, "10.77.0.1:53318");  // same-account keeps its address
  EXPECT_TRUE(f.row(wired)->on_lan);
}

}  // namespace
}  // namespace qv::discovery
