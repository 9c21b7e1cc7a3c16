#include "core/services/peer_wifi/service/receive_link.h"

#include <gtest/gtest.h>

#include "testing/peer_wifi_sim/wifi_pair_fixture.h"
#include "testing/run_awaitable.h"

namespace qv::peer_wifi {
namespace receive_link_test_detail {

using testing::WifiPair;

ReceiveLinkRequest receiver_request(WifiPair& pair) {
  ReceiveLinkRequest r;
  r.local_device_id = pair.b.device_id;
  r.peer_device_id = pair.a.device_id;
  r.session_id = pair.session_id;
  r.peer_adv = pair.a.advert();
  r.anchor = pair.anchor_b;
  r.env = pair.b.env;
  return r;
}

TEST(ReceiveLink, TheReceiverFormsTheSendersMirrorImageAndHoldsTheGroupUntilTheReceiveEnds) {
  WifiPair pair;
  boost::asio::io_context io;
  std::optional<WifiResult<HeldGroup>> sender;
  std::optional<std::optional<HeldGroup>> receiver;
  testing::spawn_awaitable(io, run_peer_wifi_link(pair.context_a()), sender);
  testing::spawn_awaitable(io, serve_peer_wifi_link(receiver_request(pair)), receiver);
  pair.drive(io, [&] { return sender && receiver; });
  ASSERT_TRUE(sender && *sender) << (sender ? sender->error().to_qv_error().text : "sender still forming");
  ASSERT_TRUE(receiver && *receiver) << "the receiver formed nothing";
  ASSERT_TRUE(pair.b.platform->group_up());
  ReceiveLinkHolds holds;
  const std::string session = pair.context_b().session_text();
  holds.keep(session, std::move(**receiver));
  EXPECT_TRUE(holds.holds(session));
  EXPECT_TRUE(pair.b.platform->group_up()) << "keeping the hold must not release it";
  holds.release(session);
  EXPECT_FALSE(holds.holds(session));
  EXPECT_FALSE(pair.b.platform->group_up()) << "the receive's end left the group up";
  (**sender)->release_group();
}

TEST(ReceiveLink, NothingIsFormedOrSentWithoutAnAdapterOrADirectLaneInTheOffer) {
  struct Row {
    const char* name;
    bool adapter;
    bool lanes;
  };
  for (const Row& row : {Row{"no adapter", false, true}, Row{"an advert without a direct lane", true, false}}) {
    SCOPED_TRACE(row.name);
    WifiPair pair;
    if (!row.adapter) pair.b.registry.set_adapter(nullptr);
    auto request = receiver_request(pair);
    if (!row.lanes) request.peer_adv = wires::PeerWifiCapsAdv{};
    boost::asio::io_context io;
    auto got = testing::run_awaitable(io, serve_peer_wifi_link(std::move(request)));
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value());
    EXPECT_TRUE(pair.anchor_b->sent().empty());
  }
}

}  // namespace receive_link_test_detail
}  // namespace qv::peer_wifi
