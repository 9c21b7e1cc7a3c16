/*
 * Checks when a recomputed peer radio hint counts as a change and who reports it. The single-row
 * refresh hands the changed row back to its caller and sends no event, while the refresh of all
 * rows notifies the listener itself. Rows and link states are written directly into the registry,
 * so no hint is computed until a refresh is called.
 */
#include <gtest/gtest.h>

#include "core/services/discovery/unified_registry_fixture_test.h"

namespace qv::discovery::registry_test {
namespace {

// Lets a test switch the election's answer between two refreshes without touching any stored
// state.
struct PeerFlagPorts : FakeRegistryPorts {
  bool needs_candidates = false;
  bool election_needs_candidates(std::string_view, std::string_view) override { return needs_candidates; }
};

struct PeerFlagFixture : RegistryFixture {
  // A row the beacon sees and the LAN does not: the only kind a hint is for.
  void ble_row(const std::string& key, const std::string& device) {
    held([&](HeldRegistry& h) {
      UnifiedDeviceRow r;
      r.key = key;
      r.device_id = device;
      r.on_ble = true;
      h.s.rows[key] = r;
      // This device's own id and link are set along with the row, so the peer's link state is the
      // one input still absent.
      h.s.own_device_id = registry_test_id(99);
      h.s.own_link = LinkStateValues{true, false, true};
      return 0;
    });
  }
  void peer_link(const std::string& device, LinkStateValues v) {
    held([&](HeldRegistry& h) {
      h.s.peer_link[device] = v;
      return 0;
    });
  }
};

TEST(PeerFlagRefresh, ReturnsTheRowOnlyWhenItsHintChanged) {
  PeerFlagFixture f;
  const std::string dev = registry_test_id(1);
  f.ble_row("k1", dev);

  EXPECT_FALSE(f.reg.refresh_peer_flag("k1")) << "no link data: the hint stays none";
  EXPECT_FALSE(f.reg.refresh_peer_flag("missing"));

  // Differs from this device's own link values in the first one only, and that alone yields
  // PeerWifiOff.
  f.peer_link(dev, LinkStateValues{false, false, true});
  auto changed = f.reg.refresh_peer_flag("k1");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->peer_radio_hint, PeerRadioHint::PeerWifiOff);
  EXPECT_EQ(f.row("k1")->peer_radio_hint, PeerRadioHint::PeerWifiOff) << "the new hint is stored";
  EXPECT_FALSE(f.reg.refresh_peer_flag("k1")) << "same hint again: nothing to report";
  EXPECT_TRUE(f.take().empty()) << "the caller sends the update, not the refresh";
}

TEST(PeerFlagRefresh, RefreshingEveryRowReportsTheChangedOnes) {
  PeerFlagFixture f;
  PeerFlagPorts ports;
  // A second registry over the switchable ports; the fixture lends just its clock.
  UnifiedRegistry reg{ports, f.clock};
  auto events = std::make_shared<RecordingUnifiedListener>();
  reg.set_listener(events);
  const std::string a = registry_test_id(1), b = registry_test_id(2);
  sm::TableOutput out;
  reg.locked_state().with([&](auto& s) {
    for (const auto& [key, dev] : {std::pair{"ka", a}, std::pair{"kb", b}}) {
      UnifiedDeviceRow r;
      r.key = key;
      r.device_id = dev;
      r.on_ble = true;
      s->rows[key] = r;
      // Both peers get the same link values as this device, so no hint can come from a difference
      // between them.
      s->peer_link[dev] = LinkStateValues{true, false, true};
    }
    s->own_device_id = registry_test_id(99);
    s->own_link = LinkStateValues{true, false, true};
    return 0;
  });

  reg.refresh_peer_flags();
  EXPECT_TRUE(events->seen.empty()) << "the election decides from the flags: still none";

  // Only the port's answer changes here, which shows that each refresh asks it again.
  ports.needs_candidates = true;
  reg.refresh_peer_flags();
  EXPECT_EQ(events->seen, (std::vector<std::string>{"U ka", "U kb"}));
  EXPECT_EQ(events->rows.back().peer_radio_hint, PeerRadioHint::NoDirectLink);
  reg.refresh_peer_flags();
  // The hints stored by the previous refresh equal the recomputed ones, so the count stays at the
  // two earlier updates.
  EXPECT_EQ(events->seen.size(), 2u) << "nothing changed the second time";
}

}  // namespace
}  // namespace qv::discovery::registry_test
