// Ending a quick share on BLE: which links are spared, which are released,
// and that the peer is told only in a sealed line.
#include <gtest/gtest.h>

#include "core/transports/ble/ble_link.h"
#include "core/transports/ble/ble_link_test_support_internal.h"
#include "testing/log_capture.h"

namespace qv::ble::link_test {
namespace {

// Seals by wrapping the message's kind; refuses when told to.
class FakeSeal final : public ControlSealPort {
 public:
  // Left empty, every seal succeeds; set, every call returns this refusal.
  std::optional<Refusal> refuse;
  std::expected<std::string, Refusal> seal_for_peer(std::string_view device_id, std::string_view,
                                                    const wires::ControlMessage&) override {
    if (refuse) return std::unexpected(*refuse);
    // The device id is part of the text, so a notice sealed for the wrong peer would fail the line
    // comparison.
    return "sealed-end-for-" + std::string(device_id);
  }
};

class BleQuickShareEndTest : public LinkFixture {
 protected:
  void SetUp() override {}
};

// Each row sets up one link state, ends the session with tell set, and checks the lines sent, the
// disconnects, the handle, the dial address, the log and the held set. An idle link, for example,
// gives one sealed line, one disconnect, no handle and no address.
TEST_F(BleQuickShareEndTest, WhichLinksAnEndedSessionReleases) {
  const std::string dev(64, 'd');
  enum class Setup { NoHandle, Authenticated, Idle, TransferRiding, StillDialable };
  struct Case {
    const char* name;
    Setup setup;
    std::optional<ControlSealPort::Refusal> refuse;
    // Independent of released: with a refused seal nothing is told, yet the idle link still goes.
    bool told;
    bool released;
    // True for the row without a handle as well, because the session end moves on to the next peer
    // before it reaches the reconnect row.
    bool address_kept;
    const char* logged;
  };
  const Case cases[] = {
      {"no BLE link", Setup::NoHandle, std::nullopt, false, false, true,
       "ended quick share session held no BLE link to release"},
      {"an authenticated link is told and spared", Setup::Authenticated, std::nullopt, true, false, true,
       "SPARING the BLE link: a pairing or cert KEX authenticated this wire"},
      {"an idle unauthenticated link is told, then released", Setup::Idle, std::nullopt, true, true, false,
       "releasing the BLE link an ended quick share session was riding"},
      {"without seal material nothing is said, the link still goes", Setup::Idle,
       ControlSealPort::Refusal::NoMaterial, false, true, false,
       "no control-seal material for this peer — NOT telling it the session ended (its half lapses on its own clock; "
       "a plaintext End is never an option)"},
      {"a busy seal skips the notice", Setup::Idle, ControlSealPort::Refusal::Busy, false, true, false,
       "the per-peer control seal was busy — skipping the quick-share-end notice"},
      {"an accepted transfer keeps the link", Setup::TransferRiding, std::nullopt, true, false, true,
       "SPARING the BLE link: an accepted transfer is still riding it (d-0c9olg)"},
      {"a peer the dial rules still allow keeps its address", Setup::StillDialable, std::nullopt, true, true, true,
       "KEEPING the BLE dial address: the discovery lane owns this peer's reconnect row in its own right"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Radio, trust, seal and link are built anew for each row, so no handle, held peer or counted
    // disconnect carries over from the row before.
    drop_link();
    radio = std::make_shared<RecordingRadio>();
    trust = std::make_shared<qv::testing::FakePeerTrust>();
    auto fake_seal = std::make_shared<FakeSeal>();
    fake_seal->refuse = c.refuse;
    seal = fake_seal;
    make();
    ASSERT_TRUE(link->start_ble_control("everyone"));
    ASSERT_TRUE(link->ble_dial_peer("peer", false));
    link->ble_on_connected("conn1", "peer", true, 185);
    // Done for every setup, so that a missing address afterwards can only mean the session end
    // removed it.
    link->reconnect_peer_upsert(dev, "peer");
    if (c.setup != Setup::NoHandle) {
      link->note_ble_handle(dev, "conn1");
      // Both directions are recorded, device to conn and conn to device.
      link->note_ble_conn_peer("conn1", dev);
    }
    if (c.setup == Setup::Authenticated) link->mark_conn_authenticated("conn1", dev);
    // The same state value end_quick_share_session compares against when it looks for a riding
    // transfer.
    if (c.setup == Setup::TransferRiding) trust->set_transfer_state(dev, 3);
    // The Paired tier is what makes may_dial_peer hold here, so the link is released but the
    // reconnect row stays.
    if (c.setup == Setup::StillDialable) trust->set_tier(dev, wires::PeerTier::Paired);
    // Frames written during setup are dropped, leaving only what the session end sends for the
    // comparison below.
    radio->clear_frames();
    qv::testing::LogCapture logs;

    link->end_quick_share_session({dev}, true);

    const auto lines = radio->lines("conn1");
    EXPECT_EQ(lines, c.told ? std::vector<std::string>{"sealed-end-for-" + dev} : std::vector<std::string>{})
        << "the end goes out sealed or not at all";
    EXPECT_EQ(radio->count("disconnect"), c.released ? 1u : 0u);
    // Without a handle at the start there is none at the end either, though nothing was released.
    EXPECT_EQ(link->lookup_ble_handle(dev).has_value(), !c.released && c.setup != Setup::NoHandle);
    EXPECT_EQ(link->reconnect_peer(dev).has_value(), c.address_kept);
    EXPECT_EQ(logs.count(c.logged), 1u);
    // A kept link is left for the next rendezvous to end, once.
    const auto held = c.setup == Setup::TransferRiding ? std::vector<std::string>{dev} : std::vector<std::string>{};
    // Only the riding transfer fills the held set; the authenticated link is spared as well but
    // must not show up here.
    EXPECT_EQ(link->drain_ended_quick_peers(), held);
    // The first drain emptied the set, so a second finds nothing even though the spared link is
    // still up.
    EXPECT_TRUE(link->drain_ended_quick_peers().empty());
  }
}

}  // namespace
}  // namespace qv::ble::link_test
