// Two devices forming a direct Wi-Fi link over the simulated veth platform in
// two network namespaces: the group is a second veth pair the fixture leaves
// down; the link service brings it up, addresses it and tears it down. The
// anchor is a sealed in-memory line; the clock is the real one, and no bound
// is waited out.
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/services/peer_wifi/service/peer_wifi_link.h"
#include "testing/netns_pair.h"
#include "testing/netns_stream.h"
#include "testing/peer_wifi_sim/veth_wifi_platform.h"
#include "testing/peer_wifi_sim/veth_wifi_rig.h"
#include "testing/peer_wifi_sim/wifi_pair_fixture.h"
#include "testing/run_awaitable.h"

namespace qv::peer_wifi {
namespace {

class RecordingLinkListener final : public platform::PeerWifiLinkListener {
 public:
  void on_link_state(std::uint64_t, const platform::AdapterLinkReport& r) override {
    std::lock_guard lock(mu_);
    states_.push_back(platform::debug_form(r));
  }
  void on_capabilities_changed() override {}
  std::vector<std::string> states() const {
    std::lock_guard lock(mu_);
    return states_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> states_;
};

TEST(PeerWifiVeth, HostAndJoinAddressTheGroupAndTearItDown) {
  std::string why;
  auto rig = testing::VethRig::make(why);
  if (!rig) GTEST_SKIP() << why;
  testing::WifiPair pair(rig->a, rig->b);
  auto listener_b = std::make_shared<RecordingLinkListener>();
  pair.b.registry.install_listeners(listener_b, pair.b.consent,
                                    std::make_shared<platform::CorePeerWifiAdapterSink>(pair.b.table, pair.b.registry, pair.clock));
  pair.a.registry.install_listeners(nullptr, pair.a.consent,
                                    std::make_shared<platform::CorePeerWifiAdapterSink>(pair.a.table, pair.a.registry, pair.clock));
  auto ctx_a = pair.context_a();
  auto ctx_b = pair.context_b();
  ctx_a.env.clock = &system_wait_clock();
  ctx_b.env.clock = &system_wait_clock();
  boost::asio::io_context io;
  std::optional<WifiResult<HeldGroup>> a;
  std::optional<WifiResult<HeldGroup>> b;
  testing::spawn_awaitable(io, run_peer_wifi_link(ctx_a), a);
  testing::spawn_awaitable(io, run_peer_wifi_link(ctx_b), b);
  io.run_for(std::chrono::seconds(30));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(*a) << a->error().text();
  ASSERT_TRUE(*b) << b->error().text();
  EXPECT_EQ(rig->a->group_addresses(), std::vector<std::string>{"10.78.0.1/24"});
  EXPECT_EQ(rig->b->group_addresses(), std::vector<std::string>{"10.78.0.2/24"});
  EXPECT_EQ((**b)->link().local_ip, "10.78.0.2");
  EXPECT_EQ((**a)->link().peer_ip, "10.78.0.2");
  const auto states = listener_b->states();
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states[0], "Forming");
  EXPECT_EQ(states[1], R"(Up { local_ip: "10.78.0.2", peer_ip: Some("10.78.0.1"), scope_id: None })");

  // With the base link flushed, the group alone carries a stream between them.
  ASSERT_TRUE(rig->netns->flush_ipv4(rig->netns->a()));
  ASSERT_TRUE(rig->netns->flush_ipv4(rig->netns->b()));
  testing::NetnsStream stream{&rig->netns->a(), &rig->netns->b(), "10.78.0.2"};
  stream.bytes = 4 << 20;
  EXPECT_EQ(testing::carry_netns_stream(stream), stream.bytes);

  (**a)->release_group();
  (**b)->release_group();
  EXPECT_FALSE(rig->a->group_up());
  EXPECT_FALSE(rig->b->group_up());
  EXPECT_EQ(listener_b->states().back(), R"(Down { reason: "torn down" })");
}

TEST(PeerWifiVeth, UpNeedsAnAddressOnTheGroupInterfaceInTheHostsPrefix) {
  struct Case {
    std::vector<std::string> addresses;
    std::string host;
    bool want;
  };
  const Case cases[] = {
      {{"10.78.0.2/24"}, "10.78.0.1", true},
      {{"10.78.1.2/24"}, "10.78.0.1", false},  // same first octets, another /24
      {{"10.78.5.2/16"}, "10.78.0.1", true},   // a /16 group
      {{}, "10.78.0.1", false},                // the home network's address is not on this interface
  };
  for (const Case& c : cases) EXPECT_EQ(testing::holds_address_in_prefix_of(c.addresses, c.host), c.want);
}

}  // namespace
}  // namespace qv::peer_wifi
