// Profile gossip between two core sessions of one account on loopback: a
// burst of edits on one device walks the roster once; the walk reaches the
// sibling over a sealed lane, and both devices end with both devices' fields;
// the sibling that opened the lane is reported to the account bridge.
#include "core/session/profile_gossip/gossip_lane.h"

#include <gtest/gtest.h>

#include "core/session/profile_gossip/gossip_lane_test_support_internal.h"
#include "testing/log_capture.h"
#include "testing/sealed_line_checks.h"
#include "testing/tcp_relay.h"

namespace qv::session {
namespace gossip_lane_net_test_detail {

using gossip_lane_test::field_of;
using gossip_lane_test::GossipLaneNet;

TEST_F(GossipLaneNet, ABurstWalksTheRosterOnceAndBothDevicesConverge) {
  start_beta();
  const std::string beta_name_key = "device." + device_id(*beta_) + ".display_name";
  ASSERT_TRUE(accounts::set_profile_field(*beta_, beta_name_key, "Beta desk"));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(accounts::set_profile_field(*alpha_, "profile.username", "ann" + std::to_string(i)));
  ASSERT_EQ(gossip_siblings(*alpha_), std::vector<std::string>{device_id(*beta_)});

  std::vector<std::string> inbound;
  beta_->bridge_inbound().set([&](const std::string& device, const ports::SocketAddr& from) {
    inbound.push_back(device + "@" + from.ip);
  });
  qv::testing::LogCapture logs;
  walk_profile_gossip(*alpha_, 10);
  EXPECT_EQ(logs.count("profile gossip: coalesced change burst, walking the roster once"), 1u);
  for (const auto& e : logs.events()) EXPECT_EQ(e.message.find("profile gossip failed"), std::string::npos) << e.message;

  EXPECT_EQ(field_of(*beta_, "profile.username"), "ann9") << "the sibling took the burst's last edit";
  EXPECT_EQ(field_of(*alpha_, beta_name_key), "Beta desk") << "the answer came back and was installed";
  EXPECT_EQ(inbound, std::vector<std::string>{device_id(*alpha_) + "@127.0.0.1"})
      << "the sibling that opened the lane reaches the account bridge";

  // The rows crossed sealed: the seal salt and the key exchange in the clear, then sealed lines only.
  const auto streams = relay_->captured();
  ASSERT_EQ(streams.size(), 1u);
  qv::testing::expect_kex_then_sealed(streams[0].from_client, streams[0].from_server);
  EXPECT_EQ(streams[0].from_client.find("ann9"), std::string::npos);
}

TEST_F(GossipLaneNet, AnUnreachableSiblingIsLoggedAndSkipped) {
  alpha_->profile_gossip().exchange.with([&](GossipExchange& e) {
    e = [host = std::make_shared<nearby::CoreNearbyHost>(alpha_)](CoreSession& c, const std::string& device) {
      return gossip_over_sealed_lane(c, host, device);
    };
  });
  qv::testing::LogCapture logs;
  walk_profile_gossip(*alpha_, 1);
  bool failed_logged = false;
  for (const auto& e : logs.events()) failed_logged |= e.message.starts_with("profile gossip failed: ");
  EXPECT_TRUE(failed_logged);
}

}  // namespace gossip_lane_net_test_detail
}  // namespace qv::session
