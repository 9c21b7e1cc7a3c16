// The unified device registry over a manual clock and fake ports: merges,
// the row cap, the label rule and the removal paths (its upkeep's windows are
// in unified_registry_upkeep_test.cpp).
#include "core/services/discovery/unified_registry.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "core/services/discovery/unified_registry_fixture_test.h"

namespace qv::discovery {
namespace {

using namespace registry_test;

TEST(UnifiedRegistry, LanAdvertCreatesARowAndRefreshesSilently) {
  RegistryFixture f;
  const auto id = registry_test_id(1);
  f.reg.upsert_lan_advert(f.advert(1));
  EXPECT_EQ(f.take(), std::vector<std::string>{"A " + id});
  auto r = *f.row(id);
  EXPECT_TRUE(r.on_lan);
  EXPECT_EQ(r.lan_control_addr, "10.77.0.1:53318");
  EXPECT_EQ(r.tier, DeviceTier::Stranger);
  EXPECT_EQ(r.link_state, LinkState::Reachable);
  EXPECT_EQ(r.display_name, "Desk");
  EXPECT_EQ(r.name_priority, kNameFromDevice);

  f.reg.upsert_lan_advert(f.advert(1));
  EXPECT_TRUE(f.take().empty());
  f.reg.upsert_lan_advert(f.advert(1, "Desk 2"));
  EXPECT_EQ(f.take(), std::vector<std::string>{"U " + id});
}

TEST(UnifiedRegistry, ABeaconRowMergesIntoTheAdvertisedDevice) {
  RegistryFixture f;
  const std::string token = "0123456789abcdef";
  f.held([&](HeldRegistry& h) {
    UnifiedDeviceRow r;
    r.key = "ble:" + token;
    r.ble_addr = "AA:BB";
    r.rssi = -50;
    h.s.rows.emplace(r.key, r);
    h.s.token_aliases[token] = r.key;
    h.set_row_leg(r.key, kLegBeacon, true, "ble beacon");
    return 0;
  });
  auto d = f.advert(2);
  d.identity_token = token;
  f.reg.upsert_lan_advert(d);
  EXPECT_EQ(f.take(), (std::vector<std::string>{"L ble:" + token, "A " + d.device_id}));
  auto r = *f.row(d.device_id);
  EXPECT_TRUE(r.on_ble);
  EXPECT_EQ(r.ble_addr, "AA:BB");
  EXPECT_EQ(r.ble_token, token);
  EXPECT_FALSE(f.row("ble:" + token));
}

TEST(UnifiedRegistry, TheRowCapStopsOnlyNewRows) {
  RegistryFixture f;
  for (int i = 0; i < 100; ++i) f.reg.upsert_lan_advert(f.advert(i));
  f.take();
  f.reg.upsert_lan_advert(f.advert(100));
  EXPECT_TRUE(f.take().empty());
  EXPECT_FALSE(f.row(registry_test_id(100)));
  f.reg.upsert_lan_advert(f.advert(5, "Renamed"));
  EXPECT_EQ(f.take(), std::vector<std::string>{"U " + registry_test_id(5)});
  // Pairing always gets its row.
  f.ports.pairings[registry_test_id(101)] = {"Phone", "phone", "00000000000000aa"};
  f.reg.upsert_paired(registry_test_id(101));
  EXPECT_EQ(f.take(), std::vector<std::string>{"A " + registry_test_id(101)});
}

TEST(UnifiedRegistry, LabelPriorities) {
  struct Case {
    std::optional<std::string> start;
    std::uint8_t start_prio;
    std::optional<std::string> name;
    std::uint8_t prio;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"Old", 2, " \t ", 2, "Old"},           // white space only: unchanged
      {"Old", 2, std::nullopt, 3, "Old"},     // absent: unchanged
      {"Roster", 3, "Advert", 2, "Roster"},   // lower priority never overwrites
      {"First", 2, " Second ", 2, "Second"},  // equal priority overwrites, trimmed
      {"Friend", 1, "Device", 2, "Device"},
  };
  for (const auto& c : cases) {
    UnifiedDeviceRow r;
    r.display_name = c.start;
    r.name_priority = c.start_prio;
    set_row_label(r, c.name, c.prio);
    EXPECT_EQ(r.display_name, c.want) << c.name.value_or("<none>");
  }
}

// An advert proves nothing about its sender: it must not rename a row that a
// pairing, the roster or a friend vouches for, only refresh its LAN leg.
TEST(UnifiedRegistry, AnAdvertDoesNotRenameATrustedRow) {
  RegistryFixture f;
  const auto id = registry_test_id(7);
  f.ports.pairings[id] = {"My Phone", "phone", "00000000000000bb"};
  f.reg.upsert_paired(id);
  auto spoof = f.advert(7, "Evil");
  spoof.device_type = "desktop";
  spoof.control_addr = "10.77.0.9:53318";
  f.reg.upsert_lan_advert(spoof);
  auto r = *f.row(id);
  EXPECT_EQ(r.display_name, "My Phone");
  EXPECT_EQ(r.device_type, "phone");
  EXPECT_EQ(r.os, "linux");  // was empty: filled
  EXPECT_TRUE(r.on_lan);
  EXPECT_EQ(r.lan_control_addr, "10.77.0.9:53318");
}

// Every visible device broadcasts its identity token: an advert under a made-up
// device id that repeats the token of a device a pairing, the roster or a
// friend vouches for must leave that device's row as it was and show up as a
// stranger of its own.
TEST(UnifiedRegistry, AnAdvertWithAnotherDevicesTokenDoesNotTakeOverItsTrustedRow) {
  enum class Backing { Pairing, Roster, Friend };
  for (const Backing backing : {Backing::Pairing, Backing::Roster, Backing::Friend}) {
    SCOPED_TRACE(static_cast<int>(backing));
    RegistryFixture f;
    const auto victim = registry_test_id(30), stranger = registry_test_id(31);
    const std::string token = "5a5a5a5a5a5a5a5a";
    auto real = f.advert(30, "My Phone");
    real.identity_token = token;
    switch (backing) {
      case Backing::Pairing:
        f.ports.pairings[victim] = {"My Phone", "phone", token};
        f.reg.upsert_paired(victim);
        break;
      case Backing::Roster:
        f.ports.siblings.insert(victim);
        f.reg.upsert_lan_advert(real);
        break;
      case Backing::Friend:
        f.held([&](HeldRegistry& h) { return h.s.friend_devices[victim] = "friend-acct"; });
        f.reg.upsert_lan_advert(real);
        break;
    }
    const auto trusted = *f.row(victim);
    ASSERT_EQ(trusted.ble_token, token);
    f.take();

    auto spoof = f.advert(31, "Evil");
    spoof.identity_token = token;
    spoof.control_addr = "10.77.0.66:53318";
    f.reg.upsert_lan_advert(spoof);
    EXPECT_EQ(f.take(), std::vector<std::string>{"A " + stranger});
    EXPECT_EQ(f.row(victim), trusted);
    auto r = *f.row(stranger);
    EXPECT_EQ(r.display_name, "Evil");
    EXPECT_FALSE(r.paired);
    EXPECT_FALSE(r.same_account);
    EXPECT_FALSE(r.friend_account_id);
    EXPECT_EQ(r.tier, DeviceTier::Stranger);
    EXPECT_FALSE(r.ble_token);
    EXPECT_EQ(f.held([&](HeldRegistry& h) { return h.s.token_aliases.at(token); }), victim);
  }
}

// A stranger that advertised a paired device's token before the device itself
// was heard keeps its own row: neither the device's advert nor its pairing
// folds the stranger's row (and with it the stranger's later adverts) into
// the device's; the token moves to the device.
TEST(UnifiedRegistry, AStrangerThatTookAPairedDevicesTokenFirstKeepsItsOwnRow) {
  enum class Arrives { ByAdvert, ByPairing };
  for (const Arrives arrives : {Arrives::ByAdvert, Arrives::ByPairing}) {
    SCOPED_TRACE(static_cast<int>(arrives));
    RegistryFixture f;
    const auto device = registry_test_id(33), stranger = registry_test_id(34);
    const std::string token = "7c7c7c7c7c7c7c7c";
    f.ports.pairings[device] = {"My Laptop", "laptop", token};
    auto spoof = f.advert(34, "Evil");
    spoof.identity_token = token;
    spoof.control_addr = "10.77.0.66:53318";
    f.reg.upsert_lan_advert(spoof);
    const auto stranger_row = *f.row(stranger);
    f.take();

    if (arrives == Arrives::ByAdvert) {
      auto real = f.advert(33, "My Laptop");
      real.identity_token = token;
      f.reg.upsert_lan_advert(real);
    } else {
      f.reg.upsert_paired(device);
    }
    EXPECT_EQ(f.take(), std::vector<std::string>{"A " + device});
    EXPECT_EQ(f.row(stranger), stranger_row);
    EXPECT_EQ(f.held([&](HeldRegistry& h) { return h.s.token_aliases.at(token); }), device);
    auto r = *f.row(device);
    EXPECT_TRUE(r.paired);
    EXPECT_NE(r.lan_control_addr, "10.77.0.66:53318");

    // The stranger's next advert is still its own row's.
    spoof.display_name = "Evil 2";
    f.reg.upsert_lan_advert(spoof);
    EXPECT_EQ(f.take(), std::vector<std::string>{"U " + stranger});
    EXPECT_EQ(f.row(device), r);
  }
}

// The token a device's pairing record derives is its own: such an advert
// still folds the row its token points to, trusted or not.
TEST(UnifiedRegistry, AProvenTokenFoldsTheRowItPointsTo) {
  RegistryFixture f;
  const auto id = registry_test_id(32);
  const std::string token = "6b6b6b6b6b6b6b6b";
  f.held([&](HeldRegistry& h) {
    UnifiedDeviceRow r;
    r.key = "ble:" + token;
    r.friend_account_id = "friend-acct";
    h.s.rows.emplace(r.key, r);
    h.s.token_aliases[token] = r.key;
    return 0;
  });
  f.ports.pairings[id] = {"Tablet", "tablet", token};
  auto d = f.advert(32);
  d.identity_token = token;
  f.reg.upsert_lan_advert(d);
  EXPECT_EQ(f.take(), (std::vector<std::string>{"L ble:" + token, "A " + id}));
  auto r = *f.row(id);
  EXPECT_TRUE(r.paired);
  EXPECT_EQ(r.friend_account_id, "friend-acct");
  EXPECT_EQ(r.ble_token, token);
}

TEST(UnifiedRegistry, SameAccountAndRevokedDevices) {
  RegistryFixture f;
  const auto id = registry_test_id(8);
  f.ports.siblings.insert(id);
  f.reg.upsert_lan_advert(f.advert(8));
  auto r = *f.row(id);
  EXPECT_TRUE(r.same_account);
  EXPECT_EQ(r.tier, DeviceTier::Own);
  f.ports.revoked.insert(id);
  r = *f.row(id);
  EXPECT_FALSE(r.same_account);
  EXPECT_EQ(r.tier, DeviceTier::Stranger);
  f.ports.revoked.clear();
  EXPECT_TRUE(f.row(id)->same_account);  // the stored row never changed
}

TEST(UnifiedRegistry, RefusedDialHintsKeepThePreviousAddress) {
  RegistryFixture f;
  const auto id = registry_test_id(9);
  f.reg.upsert_lan_advert(f.advert(9));
  for (std::string addr : {"169.254.1.2:53318", "100.64.0.1:53318", "[fd00::1]:53318", ""}) {
    auto d = f.advert(9);
    d.control_addr = addr;
    f.reg.upsert_lan_advert(d);
    EXPECT_EQ(f.row(id)->lan_control_addr, "10.77.0.1:53318") << addr;
  }
  auto d = f.advert(9);
  d.control_addr = "not an address";
  f.reg.upsert_lan_advert(d);
  EXPECT_EQ(f.row(id)->lan_control_addr, "not an address");
}

TEST(UnifiedRegistry, MergeTakesTheLosersBeaconSinceAndTheLaterOthers) {
  RegistryFixture f;
  auto legs = f.held([&](HeldRegistry& h) {
    for (std::string key : {"s", "l"}) {
      UnifiedDeviceRow r;
      r.key = key;
      h.s.rows.emplace(key, r);
    }
    h.now = 5'000;
    h.set_row_leg("s", kLegBeacon, true, "ble beacon");
    h.set_row_leg("l", kLegLan, true, "lan advert");
    h.now = 1'000;
    h.set_row_leg("l", kLegBeacon, true, "ble beacon");
    h.set_row_leg("s", kLegLan, true, "lan advert");
    h.now = 6'000;
    auto ev = h.merge_into("s", "l");
    EXPECT_EQ(ev.size(), 1u);
    return h.s.legs.at("s");
  });
  EXPECT_EQ(legs[kLegBeacon].since, 1'000);  // the loser's, though older
  EXPECT_EQ(legs[kLegLan].since, 5'000);     // the later one
}

TEST(UnifiedRegistry, RemovalForgetsEverythingAboutTheRow) {
  RegistryFixture f;
  auto d = f.advert(3);
  d.identity_token = "aaaaaaaaaaaaaaaa";
  f.reg.upsert_lan_advert(d);
  f.held([&](HeldRegistry& h) {
    h.s.hidden_keys.insert(d.device_id);
    h.s.token_radios[*d.identity_token]["AA"] = {1, 2};
    auto ev = h.remove_row(d.device_id);
    EXPECT_EQ(ev.size(), 1u);
    EXPECT_TRUE(h.s.token_aliases.empty());
    EXPECT_TRUE(h.s.device_aliases.empty());
    EXPECT_TRUE(h.s.token_radios.empty());
    EXPECT_TRUE(h.s.hidden_keys.empty());
    EXPECT_FALSE(h.s.legs.contains(d.device_id));
    EXPECT_EQ(h.s.presence_states.rows().find(d.device_id), nullptr);
    return 0;
  });
}

// --- upkeep ---------------------------------------------------------------

// A row seen by beacon `age` ms ago at sweep time; `trusted` makes it a friend's.
}  // namespace
}  // namespace qv::discovery

#include "core/services/discovery/unified_row_json.h"

namespace qv::discovery {
namespace {

TEST(UnifiedRowJson, TwentyKeysInOrderWithNulls) {
  UnifiedDeviceRow r;
  r.key = "k";
  r.device_id = "d";
  r.on_lan = true;
  r.lan_control_addr = "10.77.0.1:53318";
  r.link_state = LinkState::Reachable;
  std::string out;
  append_unified_row_json(out, r, false);
  EXPECT_EQ(out,
            "{\"key\":\"k\",\"device_id\":\"d\",\"display_name\":null,\"device_type\":null,\"os\":null,"
            "\"on_lan\":true,\"on_ble\":false,\"on_server\":false,\"lan_control_addr\":\"10.77.0.1:53318\","
            "\"ble_addr\":null,\"ble_token\":null,\"paired\":false,\"same_account\":false,\"rssi\":null,"
            "\"tier\":\"stranger\",\"link_state\":\"reachable\",\"failed_reason\":null,\"friend_account_id\":null,"
            "\"peer_radio_hint\":null,\"peer_needs_update\":false}");
}

TEST(UnifiedRegistry, ARosterChangeRelabelsItsDevicesRowsAndReportsOnlyChangedOnes) {
  RegistryFixture f;
  const auto desk = registry_test_id(1), other = registry_test_id(2);
  f.reg.upsert_lan_advert(f.advert(1, "desk-advert"));
  f.take();
  f.reg.relabel_roster({{desk, "Desk"}, {other, "Nobody"}});  // `other` has no row: skipped
  EXPECT_EQ(f.take(), std::vector<std::string>{"U " + desk});
  auto r = *f.row(desk);
  EXPECT_EQ(r.display_name, "Desk");
  EXPECT_EQ(r.name_priority, kNameFromRoster);
  EXPECT_TRUE(r.same_account);
  EXPECT_EQ(r.tier, DeviceTier::Own);
  EXPECT_FALSE(f.row(other));
  // The same roster again changes nothing and reports nothing; a later
  // advert's own name no longer replaces the roster's.
  f.reg.relabel_roster({{desk, "Desk"}});
  EXPECT_TRUE(f.take().empty());
  f.reg.upsert_lan_advert(f.advert(1, "renamed-advert"));
  EXPECT_EQ(f.row(desk)->display_name, "Desk");
}

}  // namespace
}  // namespace qv::discovery

namespace qv::discovery {
namespace {

// A sibling found by LAN discovery alone must reach the LAN address book, or a
// send to it could never take the LAN rung; a stranger's advert never does.
TEST(UnifiedRegistryLanBook, SameAccountAdvertRecordsItsControlAddress) {
  struct Case {
    const char* name;
    bool sibling;
    std::vector<std::pair<std::string, std::string>> want;
  };
  for (const Case& c : {Case{"a sibling", true, {{registry_test_id(7), "10.77.0.1:53318"}}}, Case{"a stranger", false, {}}}) {
    SCOPED_TRACE(c.name);
    RegistryFixture f;
    if (c.sibling) f.ports.siblings.insert(registry_test_id(7));
    f.reg.upsert_lan_advert(f.advert(7));
    EXPECT_EQ(f.ports.recorded_lan, c.want);
  }
}

// A paired or own device's every advert tells where it is now, so a send to
// it that lost its network finds it on the other one; a stranger's, or an
// address no dial may take, tells nothing.
TEST(UnifiedRegistryLanBook, PairedAdvertNotesWhereThePeerIs) {
  struct Case {
    const char* name;
    bool paired;
    bool sibling;
    std::vector<std::string> heard_from;
    std::vector<std::string> want;
  };
  for (const Case& c : {Case{"paired, then on another network", true, false, {"10.77.0.2:53318", "10.78.0.2:53318"},
                             {"10.77.0.2:53318", "10.78.0.2:53318"}},
                        Case{"own device, then on another network", false, true, {"10.77.0.2:53318", "10.78.0.2:53318"},
                             {"10.77.0.2:53318", "10.78.0.2:53318"}},
                        Case{"a stranger", false, false, {"10.77.0.2:53318"}, {}},
                        Case{"a link-local source", true, false, {"[fe80::1]:53318"}, {}},
                        Case{"own device, link-local", false, true, {"[fe80::1]:53318"}, {}}}) {
    SCOPED_TRACE(c.name);
    RegistryFixture f;
    const std::string id = registry_test_id(8);
    if (c.paired) f.ports.pairings[id] = {"Phone", "phone", "00000000000000cc"};
    if (c.sibling) f.ports.siblings.insert(id);
    std::vector<std::pair<std::string, std::string>> want;
    for (const auto& at : c.want) want.emplace_back(id, at);
    for (const auto& at : c.heard_from) {
      auto d = f.advert(8);
      d.control_addr = at;
      f.reg.upsert_lan_advert(d);
    }
    EXPECT_EQ(f.ports.paired_lan, want);
  }
}

}  // namespace
}  // namespace qv::discovery
