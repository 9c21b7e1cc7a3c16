// Giving up a link so a quick-share code can be dialed: only when the radio
// is full or refused the last rendezvous dial, never the target's own link,
// never a link something rides.
#include <gtest/gtest.h>

#include "core/transports/ble/ble_link.h"
#include "core/transports/ble/ble_link_test_support_internal.h"
#include "testing/log_capture.h"

namespace qv::ble::link_test {
namespace detail_ble_link_slot_test {

class BleLinkSlotTest : public LinkFixture {
 protected:
  void SetUp() override {}
  // A radio holding one link (or as many as the medium allows), with a
  // central link up to each of `peers`.
  void start(std::optional<std::size_t> limit, const std::vector<std::string>& peers) {
    radio->limit = limit;
    make();
    ASSERT_TRUE(link->start_ble_control("everyone"));
    for (const auto& p : peers) {
      ASSERT_TRUE(link->ble_dial_peer(p, false));
      link->ble_on_connected(p, p, true, 185);
      ASSERT_TRUE(link->has_live_ble_conn(p)) << p;
    }
  }
};

TEST_F(BleLinkSlotTest, AnIdleLinkIsGivenUpOnlyWhenTheRadioHasNoSlotAndNothingRidesIt) {
  enum class Ride { Nothing, QuickShare, Transfer };
  struct Case {
    const char* name;
    std::optional<std::size_t> limit;
    bool refused_before;
    const char* target;
    Ride ride;
    bool given_up;
    const char* logged;
  };
  const char* kGivenUp =
      "giving up an IDLE BLE control link so the code the user just scanned can be dialed — the radio has no slot "
      "left (d-0d6r18)";
  const Case cases[] = {
      {"a single-link radio gives up its idle link", 1, false, "target", Ride::Nothing, true, kGivenUp},
      {"a free slot keeps every link", std::nullopt, false, "target", Ride::Nothing, false, nullptr},
      {"a refused dial frees a slot even so, but a multi-link radio keeps what it dialed", std::nullopt, true,
       "target", Ride::Nothing, false, nullptr},
      {"the target's own link stays", 1, false, "held", Ride::Nothing, false, nullptr},
      {"a quick share on the link keeps it", 1, false, "target", Ride::QuickShare, false,
       "the radio has no link slot for the quick-share code the user scanned, and the link holding it cannot be "
       "given up: dddddddddddddddd is running a quick share session"},
      {"a transfer on the link keeps it", 1, false, "target", Ride::Transfer, false,
       "the radio has no link slot for the quick-share code the user scanned, and the link holding it cannot be "
       "given up: dddddddddddddddd has a transfer running on it"},
  };
  const std::string dev(64, 'd');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    drop_link();
    radio = std::make_shared<RecordingRadio>();
    trust = std::make_shared<qv::testing::FakePeerTrust>();
    ASSERT_NO_FATAL_FAILURE(start(c.limit, {"held"}));
    link->note_ble_conn_peer("held", dev);
    if (c.ride == Ride::QuickShare) trust->mark_quick_share_peer(dev);
    if (c.ride == Ride::Transfer) trust->set_transfer_state(dev, 3);
    qv::testing::LogCapture logs;
    EXPECT_EQ(link->ble_link_slots_full(), c.limit == 1u);
    EXPECT_EQ(link->quick_rendezvous_link_slot(c.target, "the user just scanned", c.refused_before), c.given_up);
    EXPECT_EQ(radio->count("disconnect"), c.given_up ? 1u : 0u);
    if (c.logged) EXPECT_EQ(logs.count(c.logged), 1u);
  }
}

// A device showing a code whose only slot holds an idle link gives that link
// up for the central coming in; without a code on the air it refuses it.
TEST_F(BleLinkSlotTest, AShowingDeviceFreesItsSlotForAnInboundLink) {
  for (const bool showing : {false, true}) {
    SCOPED_TRACE(showing);
    drop_link();
    radio = std::make_shared<RecordingRadio>();
    radio->caps.flags[3] = false;  // one role at a time: its dialed link fills it
    ASSERT_NO_FATAL_FAILURE(start(1, {"held"}));
    if (showing) ASSERT_TRUE(link->advertise_rendezvous_token(std::array<std::uint8_t, 8>{9, 9, 9, 9, 9, 9, 9, 9}));
    qv::testing::LogCapture logs;
    link->ble_on_connected("seeker", "seeker", false, 185);
    EXPECT_EQ(logs.count("giving up an IDLE BLE control link so the code this device is showing can be dialed — the "
                         "radio has no slot left (d-0d6r18)"),
              showing ? 1u : 0u);
    EXPECT_EQ(link->has_live_ble_conn("held"), !showing);
    EXPECT_EQ(radio->count("release_peripheral"), showing ? 0u : 1u) << "the inbound link is refused";
  }
}

TEST_F(BleLinkSlotTest, QuickPeersOffCentralLinksAreThoseNotDialedHere) {
  ASSERT_NO_FATAL_FAILURE(start(std::nullopt, {"dialed"}));
  link->note_ble_handle("peer-dialed", "dialed");
  link->note_ble_handle("peer-served", "served-conn");
  EXPECT_EQ(link->quick_peers_off_central_links({"peer-dialed", "peer-served", "peer-none"}),
            std::vector<std::string>{"peer-served"});
}

}  // namespace detail_ble_link_slot_test
}  // namespace qv::ble::link_test
