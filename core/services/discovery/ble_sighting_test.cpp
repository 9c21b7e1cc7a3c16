// BLE beacons folded into the unified device registry: resolution of the
// token, the row a sighting makes or refreshes, the token radios, hidden keys,
// the unresolved-beacon log throttle and the reconnect nudges.
#include "core/services/discovery/ble_sighting.h"

#include <map>
#include <set>

#include <gtest/gtest.h>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/sha256.h"
#include "core/services/discovery/unified_registry.h"
#include "core/services/discovery/recording_unified_listener_internal.h"
#include "core/services/discovery/unified_registry_internal.h"
#include "core/wires/ble/advert_beacon.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"

namespace qv::discovery::detail_ble_sighting_test {

using Key = std::array<std::uint8_t, 32>;

// Fills all 32 bytes with n, so different numbers give different keys. The code under test only
// hashes the keys, so they need not be real curve points.
Key key_of(std::uint8_t n) {
  Key k{};
  k.fill(n);
  return k;
}
// Repeats the derivation the resolver uses, so the tests can name the expected row key without
// spelling out a hash.
std::string id_of(const Key& k) { return crypto::hex_lower(crypto::sha256_digest(k)); }
std::array<std::uint8_t, 8> token_of(const Key& k) { return wires::derive_ble_visible_key(k); }
std::string token_hex(const Key& k) {
  const auto t = token_of(k);
  return crypto::hex_lower(crypto::ByteView(t.data(), t.size()));
}

// Answers each question from a plain container the test fills, and appends every reconnect call to
// nudges, so a test can check both which calls were made and in what order.
struct SightingPorts : RegistryPorts {
  std::vector<BlePairingIdentity> pairings;
  std::vector<BleRosterDevice> roster;
  std::vector<BleFriendDevice> friends;
  std::set<std::string> siblings, revoked, unpaired, dialable, live_links;
  std::vector<std::string> nudges;

  std::vector<BlePairingIdentity> ble_pairing_identities() override { return pairings; }
  std::vector<BleRosterDevice> ble_roster_devices() override { return roster; }
  std::vector<BleFriendDevice> ble_friend_devices() override { return friends; }
  // The prefix shows that a name went through this port: roster names do, while a pairing record's
  // name reaches the row as it is.
  std::optional<std::string> device_display_name(std::string_view, std::string_view name) override {
    return "roster:" + std::string(name);
  }
  bool is_account_sibling(std::string_view id) override { return siblings.contains(std::string(id)); }
  bool is_revoked(std::string_view id) override { return revoked.contains(std::string(id)); }
  bool is_unpaired_peer(std::string_view id) override { return unpaired.contains(std::string(id)); }
  bool may_dial_peer(std::string_view id) override { return dialable.contains(std::string(id)); }
  bool has_ble_handle_link(std::string_view id) override { return live_links.contains(std::string(id)); }
  void reconnect_peer_upsert(std::string_view id, std::string_view addr) override {
    nudges.push_back("upsert " + std::string(id.substr(0, 4)) + " " + std::string(addr));
  }
  // Leaves the address out of the record, so only the upsert entry shows which address was passed
  // on.
  void reconnect_dialed_note(std::string_view id, std::string_view) override {
    nudges.push_back("dialed " + std::string(id.substr(0, 4)));
  }
  void arm_auto_reconnect(std::string_view id) override { nudges.push_back("arm " + std::string(id.substr(0, 4))); }
  void resume_parked_sessions(std::string_view id) override {
    nudges.push_back("resume " + std::string(id.substr(0, 4)));
  }
};

// The registry is built from ports and clock, so both must be declared before it. The listener is
// set in the constructor, so events holds everything from the first sighting on.
struct Fixture {
  qv::testing::ManualClock clock;
  SightingPorts ports;
  UnifiedRegistry reg{ports, clock};
  std::shared_ptr<RecordingUnifiedListener> events = std::make_shared<RecordingUnifiedListener>();
  Fixture() { reg.set_listener(events); }

  // The defaults describe an identity beacon that is not hidden; passing false for identity makes
  // it a bare rotating token.
  void hear(const Key& k, std::string addr = "AA-1", bool identity = true, bool hidden = false, int rssi = -60) {
    reg.unified_ble_sighting(BleSighting{token_of(k), std::move(addr), rssi, identity, hidden});
  }
  std::optional<UnifiedDeviceRow> row(const std::string& key) {
    for (auto& r : reg.snapshot())
      if (r.key == key) return r;
    return std::nullopt;
  }
  // Runs fn on the registry state under its lock, to seed rows or read tables such as hidden_keys
  // directly. The plain auto return type means the result comes out as a copy.
  template <class F>
  auto held(F&& fn) {
    return reg.locked_state().with([&](auto& s) { return fn(*s); });
  }
};

TEST(BleSighting, ResolvesPairedThenSiblingThenFriend) {
  const Key paired = key_of(1), sibling = key_of(2), revoked_sibling = key_of(3);
  Fixture f;
  f.ports.pairings = {{paired, "Phone", "phone"}};
  f.ports.siblings = {id_of(paired)};
  f.ports.roster = {{sibling, "Laptop", "laptop"}, {revoked_sibling, "Old", "laptop"}};
  f.ports.revoked = {id_of(revoked_sibling)};
  // The revoked sibling's key is also a friend's beacon key, so one token matches in both lists
  // and the result shows whether the search goes on after the revoked roster entry. The friend's
  // id is a plain literal because it is taken from the record, not hashed.
  f.ports.friends = {{"friend-device", revoked_sibling}};

  auto p = resolve_ble_token(token_of(paired), f.ports);
  EXPECT_EQ(p.device_id, id_of(paired));
  EXPECT_EQ(p.display_name, "Phone");
  EXPECT_EQ(p.device_type, "phone");
  EXPECT_TRUE(p.paired_match);
  EXPECT_TRUE(p.same_account_match);  // what the device's class says

  auto s = resolve_ble_token(token_of(sibling), f.ports);
  EXPECT_EQ(s.device_id, id_of(sibling));
  EXPECT_EQ(s.display_name, "roster:Laptop");
  EXPECT_FALSE(s.paired_match);
  EXPECT_TRUE(s.same_account_match);

  // A revoked sibling is no sibling: the friend's device with that token is used.
  auto r = resolve_ble_token(token_of(revoked_sibling), f.ports);
  EXPECT_EQ(r.device_id, "friend-device");
  EXPECT_FALSE(r.same_account_match);
  EXPECT_FALSE(r.display_name);

  // A key in none of the lists leaves the match without a device id, which is the unresolved case
  // of the tests below.
  EXPECT_FALSE(resolve_ble_token(token_of(key_of(9)), f.ports).device_id);
}

// With no device id to use, the row is keyed by "ble:" and the 16 hex digits of the token. Nudges
// need a device id, so none are expected.
TEST(BleSighting, UnresolvedIdentityBeaconMakesAStrangerRow) {
  Fixture f;
  const Key stranger = key_of(7);
  testing::LogCapture logs;
  f.hear(stranger, "AA-7");
  const std::string key = "ble:" + token_hex(stranger);
  auto r = f.row(key);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tier, DeviceTier::Stranger);
  EXPECT_TRUE(r->on_ble);
  EXPECT_EQ(r->ble_addr, "AA-7");
  EXPECT_EQ(r->ble_token, token_hex(stranger));
  EXPECT_EQ(r->rssi, -60);
  EXPECT_EQ(r->link_state, LinkState::Reachable);
  EXPECT_EQ(f.events->seen, std::vector<std::string>{"A " + key});
  EXPECT_EQ(logs.count("unified row APPEARED from a BLE beacon"), 1u);
  EXPECT_TRUE(f.ports.nudges.empty());

  // The same device heard on the LAN with that token: the LAN row absorbs it.
  NearbyDevice lan;
  lan.device_id = std::string(64, 'd');
  // The token is the only thing the advert shares with the beacon row: the address and the id are
  // both new, so the merge has to come from it.
  lan.identity_token = token_hex(stranger);
  lan.control_addr = "10.0.0.9:53318";
  f.reg.upsert_lan_advert(lan);
  EXPECT_FALSE(f.row(key));
  EXPECT_EQ(f.events->seen.back(), "A " + std::string(64, 'd'));
  // The beacon row's loss must reach the listener before the LAN row's appearance, hence the last
  // two events are checked by position.
  EXPECT_EQ(f.events->seen[f.events->seen.size() - 2], "L " + key);
}

// The first sighting logs with suppressed=0. The two at 30 s fall inside the 60 s window and are
// only counted. At 60 s the age is no longer below the window, so the fourth logs with
// suppressed=2 and the count starts again.
TEST(BleSighting, UnresolvedRotatingBeaconOnlyLogsThrottled) {
  Fixture f;
  testing::LogCapture logs;
  const Key k = key_of(5);
  const std::string msg = "dropped an unresolved rotating beacon (no unified row)";
  f.hear(k, "AA", false);
  f.clock.advance(30'000);
  f.hear(k, "AA", false);
  f.hear(k, "AA", false);
  EXPECT_EQ(logs.count(msg), 1u);
  f.clock.advance(30'000);  // 60 s after the first log
  f.hear(k, "AA", false);
  // A dropped beacon must leave no trace in the registry: neither a row nor an event.
  EXPECT_TRUE(f.reg.snapshot().empty());
  EXPECT_TRUE(f.events->seen.empty());
  std::vector<std::string> fields;
  for (const auto& e : logs.events())
    if (e.message == msg) fields.push_back(e.fields);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_NE(fields[0].find("suppressed=0"), std::string::npos);
  EXPECT_NE(fields[1].find("suppressed=2"), std::string::npos);
}

TEST(BleSighting, PairedDeviceRowAndNudges) {
  const Key paired = key_of(1);
  const std::string id = id_of(paired);
  struct Case {
    const char* name;
    bool unpaired, live_link;
    bool row_paired;
    std::vector<std::string> nudges;
  };
  const std::string i4 = id.substr(0, 4);
  // A live link drops only the "dialed" entry. Under the unpair guard the device still gets its
  // row, id and name, but is not marked paired and causes no reconnect call at all.
  const Case cases[] = {
      {"no link yet", false, false, true, {"upsert " + i4 + " AA-1", "dialed " + i4, "resume " + i4, "arm " + i4}},
      {"live link", false, true, true, {"upsert " + i4 + " AA-1", "resume " + i4, "arm " + i4}},
      {"under the unpair guard", true, false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own fixture, since rows, nudges and the paired flag would carry over
    // from the one before.
    Fixture f;
    f.ports.pairings = {{paired, "Phone", "phone"}};
    if (c.unpaired) f.ports.unpaired.insert(id);
    if (c.live_link) f.ports.live_links.insert(id);
    f.hear(paired);
    auto r = f.row(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->paired, c.row_paired);
    EXPECT_EQ(r->device_id, id);
    EXPECT_EQ(r->display_name, "Phone");
    EXPECT_EQ(f.ports.nudges, c.nudges);
  }
}

TEST(BleSighting, SiblingOrFriendNudgedOnlyWhenDialable) {
  const Key sibling = key_of(2);
  const std::string id = id_of(sibling);
  for (bool dialable : {false, true}) {
    SCOPED_TRACE(dialable);
    Fixture f;
    f.ports.roster = {{sibling, "Laptop", "laptop"}};
    if (dialable) f.ports.dialable.insert(id);
    f.hear(sibling);
    auto r = f.row(id);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->same_account);
    EXPECT_EQ(r->tier, DeviceTier::Own);
    // The three are upsert, dialed and arm; resuming parked sessions is kept for paired devices.
    // The row is made and marked as the account's own whether or not it may be dialed.
    EXPECT_EQ(f.ports.nudges.size(), dialable ? 3u : 0u);
  }
}

TEST(BleSighting, RowFieldsAcrossSightings) {
  const Key paired = key_of(1);
  const std::string id = id_of(paired);
  Fixture f;
  f.ports.pairings = {{paired, "Phone", "phone"}};
  // A type the row already has stays; a name of equal priority replaces.
  f.held([&](RegistryState& s) {
    UnifiedDeviceRow r;
    // Stored under the device id, the same key the sighting falls back to, so the beacon updates
    // this row instead of adding a second one.
    r.key = id;
    r.device_id = id;
    r.device_type = "tablet";
    r.display_name = "Old name";
    r.name_priority = kNameFromDevice;
    r.paired = true;  // kept by the sweep
    s.rows.emplace(id, r);
    s.device_aliases[id] = id;
    return 0;
  });
  // The latest sighting decides: a hidden beacon puts the row's key in hidden_keys, and the next
  // one without the flag takes it out.
  f.hear(paired, "AA-1", true, true);
  auto r = f.row(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->device_type, "tablet");
  EXPECT_EQ(r->display_name, "Phone");
  EXPECT_TRUE(f.held([&](RegistryState& s) { return s.hidden_keys.contains(id); }));
  f.hear(paired, "AA-1", true, false);
  EXPECT_FALSE(f.held([&](RegistryState& s) { return s.hidden_keys.contains(id); }));

  // Token radios: an address heard every second stays, one silent for 5001 ms goes.
  f.hear(paired, "BB-2");
  // Five steps bring BB-2 to an age of 5000 ms, one short of the limit, so it is still listed
  // after the loop. The extra millisecond below makes it 5001, and the next sighting prunes it.
  for (int i = 0; i < 5; ++i) {
    f.clock.advance(1'000);
    f.hear(paired, "AA-1");
  }
  f.clock.advance(1);
  f.hear(paired, "aa-1");  // addresses count without regard to case
  const auto radios = f.held([&](RegistryState& s) {
    std::vector<std::string> out;
    for (const auto& [addr, seen] : s.token_radios[token_hex(paired)]) out.push_back(addr);
    return out;
  });
  // One entry shows both rules at once: BB-2 has aged out, and "AA-1" and "aa-1" were stored under
  // the same lowercase address.
  EXPECT_EQ(radios, std::vector<std::string>{"aa-1"});
}

TEST(BleSighting, FullTableDropsANewDeviceButStillNudges) {
  Fixture f;
  f.held([&](RegistryState& s) {
    // Fills the table up to its cap with rows that the sweep will not clear, so the cap check
    // still sees it full when the beacon arrives.
    for (int i = 0; i < 100; ++i) {
      UnifiedDeviceRow r;
      r.key = "row" + std::to_string(i);
      r.paired = true;  // kept by the sweep
      s.rows.emplace(r.key, r);
    }
    return 0;
  });
  const Key paired = key_of(1);
  f.ports.pairings = {{paired, "Phone", "phone"}};
  f.hear(paired);
  EXPECT_FALSE(f.row(id_of(paired)));
  // Only the row is refused. The reconnect step works from the token match, so all four calls for
  // a paired device without a live link are made: upsert, dialed, resume and arm.
  EXPECT_EQ(f.ports.nudges.size(), 4u);
}

}  // namespace qv::discovery::detail_ble_sighting_test
