// Nearby routing over loopback with a manual clock: visibility errors and
// deadlines, the rescan cool-down, and a device appearing in the unified list
// of another and leaving it 20 s after its last advert.
#include "core/session/nearby_routing/nearby_routing.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/udp_port_blocker.h"

#include "core/wires/lan_discovery/discovery_socket.h"
#include "testing/manual_clock.h"

namespace qv::nearby {
namespace {


struct RoutingRecorder : discovery::UnifiedListener, VisibilityListener {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  std::vector<discovery::UnifiedDeviceRow> rows;
  std::vector<bool> visibility;
  void push(std::string s) {
    std::lock_guard l(mu);
    seen.push_back(std::move(s));
    cv.notify_all();
  }
  void on_device_appeared(const discovery::UnifiedDeviceRow& r) override {
    {
      std::lock_guard l(mu);
      rows.push_back(r);
    }
    push("A " + r.key);
  }
  void on_device_updated(const discovery::UnifiedDeviceRow& r) override { push("U " + r.key); }
  void on_device_lost(const std::string& k) override { push("L " + k); }
  void on_visibility_changed(bool v) override {
    std::lock_guard l(mu);
    visibility.push_back(v);
    cv.notify_all();
  }
  bool wait_for(const std::string& s) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(5),
                       [&] { return std::find(seen.begin(), seen.end(), s) != seen.end(); });
  }
};

// One device: a registry and its routing on a loopback port, paced by a
// manual clock (real sleeps, so loops notice the clock a test moves).
struct RoutingDevice {
  discovery::RegistryPorts ports;
  std::shared_ptr<discovery::UnifiedRegistry> registry;
  std::shared_ptr<RoutingRecorder> events = std::make_shared<RoutingRecorder>();
  std::shared_ptr<NearbyRouting> routing;
  NearbyIdentity identity;

  RoutingDevice(qv::testing::ManualClock& clock, const lan::DiscoveryPacing& pacing, std::uint16_t port, char id,
                bool has_lan = true, std::uint64_t rescan_cooldown_ms = 15'000) {
    registry = std::make_shared<discovery::UnifiedRegistry>(ports, clock);
    registry->set_listener(events);
    identity.device_id = std::string(64, id);
    identity.display_name = "";
    identity.tls_fingerprint = std::string(64, static_cast<char>(id + 1));
    NearbyRoutingConfig c;
    c.identity = identity;
    c.discovery_port = port;
    c.interface_source = [has_lan] {
      return has_lan ? lan::parse_ipv4("127.0.0.1") : std::optional<lan::Ipv4Bytes>{};
    };
    c.notifier = std::make_shared<lan::ManualNetChangeNotifier>();
    c.clock = &clock;
    c.pacing = &pacing;
    c.rescan_cooldown_ms = rescan_cooldown_ms;
    routing = NearbyRouting::create(registry, c);
    routing->set_visibility_listener(events);
  }
  // Ends the routing's threads here, while the fixture's clock and pacing they
  // read still exist: left to the last owner, the routing could end on one of
  // its own threads, which leaves that thread running on after the test.
  ~RoutingDevice() {
    if (routing) routing->shutdown();
  }
};

struct RoutingFixture {
  qv::testing::ManualClock clock;
  lan::DiscoveryPacing pacing;
  std::uint16_t port = ::qv::testing::free_udp_port();
  RoutingFixture() { pacing.clock = &clock; }
};

TEST(NearbyRoutingNet, NoLanAddressRefusesVisibilityAndTheControlAddress) {
  RoutingFixture f;
  RoutingDevice a(f.clock, f.pacing, f.port, '1', false);
  auto r = a.routing->nearby_visibility_advert(true, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::NoRadioAvailable);
  EXPECT_EQ(r.error().text,
            "no radio can carry visibility — connect to Wi-Fi, or turn Bluetooth on and make this device visible");
  EXPECT_FALSE(a.routing->nearby_visible());
  EXPECT_FALSE(a.routing->advert_running());
  EXPECT_TRUE(a.events->visibility.empty());
  auto addr = a.routing->pairing_lan_addr();
  ASSERT_FALSE(addr);
  EXPECT_EQ(addr.error().kind, ErrorKind::Transport);
  EXPECT_EQ(addr.error().text, "this device has no reachable LAN IPv4 address — connect it to Wi-Fi");

  RoutingDevice b(f.clock, f.pacing, f.port, '2');
  EXPECT_EQ(*b.routing->pairing_lan_addr(), "127.0.0.1:53318");
}

TEST(NearbyRoutingNet, WithoutALanAddressBluetoothCarriesVisibilityOnlyWithItsBeaconOnTheAir) {
  struct Case {
    bool can, up;
    std::optional<ErrorKind> refused;
  };
  RoutingFixture f;
  for (const Case& c : {Case{false, false, ErrorKind::NoRadioAvailable}, Case{true, false, ErrorKind::BluetoothAdvertiserStuck},
                        Case{true, true, std::nullopt}}) {
    SCOPED_TRACE(::testing::Message() << c.can << c.up);
    RoutingDevice a(f.clock, f.pacing, f.port, '4', false);
    std::vector<bool> beacon;
    a.routing->set_ble_visibility({[&] { return std::pair{c.can, c.up}; }, [&](bool v) { beacon.push_back(v); }});
    auto r = a.routing->nearby_visibility_advert(true, 0);
    EXPECT_EQ(r ? std::nullopt : std::optional(r.error().kind), c.refused);
    EXPECT_EQ(a.routing->nearby_visible(), !c.refused);
    EXPECT_EQ(beacon, c.refused ? std::vector<bool>{} : std::vector<bool>{true});
    if (c.refused) continue;
    // Switching off hides the beacon again.
    ASSERT_TRUE(a.routing->nearby_visibility_advert(false, 0));
    EXPECT_EQ(beacon, (std::vector<bool>{true, false}));
  }
}

TEST(NearbyRoutingNet, RescanNeedsARunningScanAndCoolsDown) {
  RoutingFixture f;
  RoutingDevice a(f.clock, f.pacing, f.port, '3');
  auto r = a.routing->rescan_nearby();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidArgument);
  EXPECT_EQ(r.error().text, "nearby scan not running: start the Nearby scan first");
  int ble_restarts = 0;
  a.routing->set_ble_rescan([&] { ++ble_restarts; });
  ASSERT_TRUE(a.routing->start_nearby_discovery());
  EXPECT_TRUE(a.routing->is_nearby_discovering());
  EXPECT_EQ(*a.routing->rescan_nearby(), 15'000u);
  EXPECT_EQ(ble_restarts, 1);
  // Inside the cool-down nothing is sent and the BLE scan is left alone.
  f.clock.advance(4'000);
  EXPECT_EQ(*a.routing->rescan_nearby(), 11'000u);
  EXPECT_EQ(ble_restarts, 1);
  // 15 s after the last rescan that ran, it runs again.
  f.clock.advance(11'000);
  EXPECT_EQ(*a.routing->rescan_nearby(), 15'000u);
  EXPECT_EQ(ble_restarts, 2);
  a.routing->stop_nearby_discovery();
  EXPECT_FALSE(a.routing->is_nearby_discovering());
  EXPECT_FALSE(a.routing->rescan_nearby());
}

TEST(NearbyRoutingNet, ATimedVisibilityEndsAtItsDeadline) {
  RoutingFixture f;
  RoutingDevice a(f.clock, f.pacing, f.port, '4');
  ASSERT_TRUE(a.routing->nearby_visibility_advert(true, 60));
  EXPECT_TRUE(a.routing->advert_running());
  f.clock.advance(59'999);
  EXPECT_TRUE(a.routing->nearby_visible_now());
  f.clock.advance(1);
  std::unique_lock l(a.events->mu);
  ASSERT_TRUE(a.events->cv.wait_for(l, std::chrono::seconds(5), [&] { return a.events->visibility.size() == 2; }));
  EXPECT_EQ(a.events->visibility, (std::vector<bool>{true, false}));
  l.unlock();
  EXPECT_FALSE(a.routing->nearby_visible());
}

TEST(NearbyRoutingNet, AVisibleDeviceAppearsAndIsLostAfterItsLastAdvert) {
  RoutingFixture f;
  RoutingDevice a(f.clock, f.pacing, f.port, '5');
  RoutingDevice b(f.clock, f.pacing, f.port, '7');
  ASSERT_TRUE(b.routing->start_nearby_discovery());
  ASSERT_TRUE(a.routing->nearby_visibility_advert(true, 0));
  const std::string a_id = a.identity.device_id;
  ASSERT_TRUE(b.events->wait_for("A " + a_id));
  {
    std::lock_guard l(b.events->mu);
    const auto& row = b.events->rows.front();
    EXPECT_EQ(row.lan_control_addr, "127.0.0.1:53318");
    EXPECT_EQ(row.display_name, "Nearby device");
    EXPECT_EQ(row.os, "linux");
    EXPECT_EQ(row.tier, discovery::DeviceTier::Stranger);
    EXPECT_EQ(row.link_state, discovery::LinkState::Reachable);
  }
  // A never lists itself: it does not scan, and its own adverts are dropped.
  EXPECT_TRUE(a.registry->snapshot().empty());

  ASSERT_TRUE(a.routing->nearby_visibility_advert(false, 0));
  EXPECT_FALSE(a.routing->advert_running());
  f.clock.advance(19'000);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  {
    std::lock_guard l(b.events->mu);
    EXPECT_EQ(std::count(b.events->seen.begin(), b.events->seen.end(), "L " + a_id), 0);
  }
  f.clock.advance(1'300);
  ASSERT_TRUE(b.events->wait_for("L " + a_id));
  EXPECT_TRUE(b.registry->snapshot().empty());
}

// Every row is one of this account's devices.
struct SiblingPorts final : discovery::RegistryPorts {
  bool is_account_sibling(std::string_view) override { return true; }
};

// The unicast targets are the known devices' addresses on this network only:
// twelve give eight, another /24 and public or shared addresses never.
TEST(NearbyRoutingNet, TheUnicastTargetsAreKnownDevicesOnThisNetworkUpToTheCap) {
  qv::testing::ManualClock clock;
  SiblingPorts ports;
  auto registry = std::make_shared<discovery::UnifiedRegistry>(ports, clock);
  NearbyRoutingConfig c;
  c.identity.device_id = std::string(64, '1');
  c.interface_source = [] { return lan::parse_ipv4("192.168.1.20"); };
  c.notifier = std::make_shared<lan::ManualNetChangeNotifier>();
  c.clock = &clock;
  auto routing = NearbyRouting::create(registry, c);
  const auto heard = [&](int n, const std::string& ip) {
    discovery::NearbyDevice d;
    d.device_id = fmt::format("{:064x}", n);
    d.advertised_tls_cert_fp = std::string(64, 'f');
    d.control_addr = ip + ":53318";
    registry->upsert_lan_advert(d);
  };
  heard(1, "192.168.2.20");
  heard(2, "8.8.8.8");
  heard(3, "100.64.0.9");
  for (int i = 0; i < 12; ++i) heard(10 + i, "192.168.1." + std::to_string(100 + i));
  auto targets = routing->unicast_targets();
  std::ranges::sort(targets);
  std::vector<std::string> want;
  for (int i = 0; i < 12; ++i) want.push_back("192.168.1." + std::to_string(100 + i));
  ASSERT_EQ(targets.size(), 8u) << ::testing::PrintToString(targets);
  for (const auto& t : targets) EXPECT_NE(std::ranges::find(want, t), want.end()) << t;
  routing->shutdown();
}

}  // namespace
// The LAN discovery runs the scan on its own behalf: adverts are heard while
// the user's scan reads as off; the user's stop leaves it to the discovery,
// and the discovery's end stops it, unless the user started a scan of their own.
TEST(NearbyRoutingNet, TheFriendLaneScanHearsAdvertsUntilTheLanDiscoveryLetsGo) {
  RoutingFixture f;
  RoutingDevice a(f.clock, f.pacing, f.port, '5');
  RoutingDevice b(f.clock, f.pacing, f.port, '7');
  ASSERT_TRUE(b.routing->hold_nearby_for_discovery());
  EXPECT_FALSE(b.routing->is_nearby_discovering()) << "the user started no scan";
  ASSERT_TRUE(a.routing->nearby_visibility_advert(true, 0));
  ASSERT_TRUE(b.events->wait_for("A " + a.identity.device_id));

  // The user's scan while the discovery runs: theirs now; their stop hands it back.
  ASSERT_TRUE(b.routing->start_nearby_discovery());
  EXPECT_TRUE(b.routing->is_nearby_discovering());
  b.routing->stop_nearby_discovery();
  EXPECT_FALSE(b.routing->is_nearby_discovering());
  b.routing->release_nearby_for_discovery();
  ASSERT_TRUE(b.routing->start_nearby_discovery()) << "a fresh start after the discovery let go";
  b.routing->release_nearby_for_discovery();
  EXPECT_TRUE(b.routing->is_nearby_discovering()) << "the discovery never stops the user's own scan";
}

}  // namespace qv::nearby
