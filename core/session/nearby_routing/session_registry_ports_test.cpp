// The roster decides which devices are this account's: in the unified list
// (tier own) and for the peer tier.
#include "core/session/nearby_routing/session_registry_ports.h"

#include <gtest/gtest.h>

#include "core/identity/roster/roster_test_fixtures_internal.h"
#include "core/services/discovery/unified_registry.h"
#include "core/transports/ble/ble_link_test_support_internal.h"
#include "core/wires/ble/advert_beacon.h"

namespace qv::nearby {
namespace {

TEST(SessionRegistryPorts, RosterSiblingsAreOwnDevices) {
  identity::testing::OpenRoster r;
  ASSERT_TRUE(r.store);
  ASSERT_TRUE(r.store->add_cert(identity::testing::cert_of(2, "Phone"), 1, 1));
  std::shared_ptr<const identity::RosterStore> roster(r.store.get(), [](const identity::RosterStore*) {});
  SessionRegistryPorts ports([roster] { return roster; });
  const auto sibling = identity::testing::device_id(2), self = identity::testing::device_id(0),
             stranger = identity::testing::device_id(3);
  EXPECT_TRUE(ports.is_account_sibling(sibling));
  EXPECT_FALSE(ports.is_account_sibling(self));
  EXPECT_FALSE(ports.is_account_sibling(stranger));
  EXPECT_EQ(wires::peer_tier(ports, sibling), wires::PeerTier::SameAccount);
  EXPECT_FALSE(wires::peer_tier(ports, stranger));

  discovery::UnifiedRegistry reg(ports, r.clock);
  discovery::NearbyDevice d;
  d.device_id = sibling;
  d.display_name = "Phone";
  d.control_addr = "10.77.0.1:53318";
  reg.upsert_lan_advert(d);
  auto rows = reg.snapshot();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].same_account);
  EXPECT_EQ(rows[0].tier, discovery::DeviceTier::Own);

  SessionRegistryPorts no_account([] { return std::shared_ptr<const identity::RosterStore>(); });
  EXPECT_FALSE(no_account.is_account_sibling(sibling));
}

// A revoked device the held roster still lists is no sibling: neither for
// the tier nor among the roster devices its beacon would resolve through.
TEST(SessionRegistryPorts, ARevokedDeviceTheRosterStillListsIsNoSibling) {
  identity::testing::OpenRoster r;
  ASSERT_TRUE(r.store);
  ASSERT_TRUE(r.store->add_cert(identity::testing::cert_of(2, "Phone"), 1, 1));
  ASSERT_TRUE(r.store->add_cert(identity::testing::cert_of(3, "Laptop"), 1, 1));
  std::shared_ptr<const identity::RosterStore> roster(r.store.get(), [](const identity::RosterStore*) {});
  const auto revoked = identity::testing::device_id(2), kept = identity::testing::device_id(3);
  SessionRegistryPorts ports([roster] { return roster; }, [revoked](std::string_view id) { return id == revoked; });
  EXPECT_FALSE(ports.is_account_sibling(revoked));
  EXPECT_FALSE(wires::peer_tier(ports, revoked));
  EXPECT_TRUE(ports.is_account_sibling(kept));
  const auto devices = ports.ble_roster_devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "Laptop");
}

// A sibling's BLE beacon resolves through its roster certificate to its own
// row, an own device; this device's own beacon is no sibling's.
TEST(SessionRegistryPorts, SiblingBeaconResolvesThroughTheRoster) {
  identity::testing::OpenRoster r;
  ASSERT_TRUE(r.store);
  const auto cert = identity::testing::cert_of(2, "Phone");
  ASSERT_TRUE(r.store->add_cert(cert, 1, 1));
  std::shared_ptr<const identity::RosterStore> roster(r.store.get(), [](const identity::RosterStore*) {});
  SessionRegistryPorts ports([roster] { return roster; });
  const auto devices = ports.ble_roster_devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "Phone");

  discovery::UnifiedRegistry reg(ports, r.clock);
  reg.unified_ble_sighting({wires::derive_ble_visible_key(devices[0].device_key), "AA-2", -50, true, false});
  auto rows = reg.snapshot();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].key, identity::testing::device_id(2));
  EXPECT_EQ(rows[0].tier, discovery::DeviceTier::Own);
  EXPECT_EQ(rows[0].display_name, "Phone");
}

// A sighting that resolves a beacon to a sibling tells the link which device
// the sighted address is, so a dial there is taken as the sibling's (and
// goes to its certificate proof) instead of an unknown radio's. A stranger's
// beacon tells it nothing.
class SessionRegistryPortsLink : public ble::link_test::LinkFixture {};

TEST_F(SessionRegistryPortsLink, SiblingSightingTellsTheLinkWhoseAddressItIs) {
  identity::testing::OpenRoster r;
  ASSERT_TRUE(r.store);
  ASSERT_TRUE(r.store->add_cert(identity::testing::cert_of(2, "Phone"), 1, 1));
  std::shared_ptr<const identity::RosterStore> roster(r.store.get(), [](const identity::RosterStore*) {});
  const auto sibling = identity::testing::device_id(2);
  trust->set_tier(sibling, wires::PeerTier::SameAccount);
  SessionRegistryPorts ports([roster] { return roster; }, {}, {}, {}, [this] { return link; });
  const auto devices = ports.ble_roster_devices();
  ASSERT_EQ(devices.size(), 1u);

  discovery::UnifiedRegistry reg(ports, r.clock);
  reg.unified_ble_sighting({wires::derive_ble_visible_key(devices[0].device_key), "AA-2", -50, true, false});
  EXPECT_EQ(link->resolve_ble_peer_id("AA-2"), sibling);
  std::array<std::uint8_t, 32> stranger_key{};
  stranger_key[0] = 9;
  reg.unified_ble_sighting({wires::derive_ble_visible_key(stranger_key), "AA-3", -50, true, false});
  EXPECT_EQ(link->resolve_ble_peer_id("AA-3"), "AA-3");
}

TEST(SessionRegistryPorts, ARevokedSiblingListsAsAStranger) {
  identity::testing::OpenRoster r;
  ASSERT_TRUE(r.store);
  ASSERT_TRUE(r.store->add_cert(identity::testing::cert_of(2, "Phone"), 1, 1));
  std::shared_ptr<const identity::RosterStore> roster(r.store.get(), [](const identity::RosterStore*) {});
  const auto sibling = identity::testing::device_id(2);
  SessionRegistryPorts ports([roster] { return roster; }, [sibling](std::string_view id) { return id == sibling; });
  EXPECT_TRUE(ports.is_revoked(sibling));
  EXPECT_FALSE(ports.is_revoked(identity::testing::device_id(3)));
  EXPECT_FALSE(SessionRegistryPorts([roster] { return roster; }).is_revoked(sibling));

  discovery::UnifiedRegistry reg(ports, r.clock);
  discovery::NearbyDevice d;
  d.device_id = sibling;
  d.control_addr = "10.77.0.1:53318";
  reg.upsert_lan_advert(d);
  auto rows = reg.snapshot();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0].same_account);
  EXPECT_EQ(rows[0].tier, discovery::DeviceTier::Stranger);
}

}  // namespace
}  // namespace qv::nearby
