// Two devices forming a direct Wi-Fi link over the simulated veth platform in
// two network namespaces: the group is a second veth pair the fixture leaves
// down; the link service brings it up, addresses it and tears it down. The
// anchor is a sealed in-memory line; the clock is the real one, and no bound
// is waited out.
#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "core/services/peer_wifi/service/peer_wifi_link.h"
#include "testing/netns_pair.h"
#include "testing/peer_wifi_sim/veth_wifi_platform.h"
#include "testing/peer_wifi_sim/wifi_pair_fixture.h"
#include "testing/run_awaitable.h"
#include "testing/temp_dir.h"

namespace qv::peer_wifi {
namespace {

struct VethRig {
  static std::optional<VethRig> make(std::string& why) {
    testing::NetnsPairOptions opts;
    opts.group_veth = true;
    auto ns = testing::NetnsPair::create(opts);
    if (!ns) {
      why = ns.error();
      return std::nullopt;
    }
    return VethRig(std::move(*ns));
  }
  explicit VethRig(std::unique_ptr<testing::NetnsPair> ns)
      : netns(std::move(ns)),
        medium(std::make_unique<testing::TempDir>()),
        a(std::make_shared<testing::VethWifiPlatform>(testing::VethWifiHost{netns->a().ns, netns->a().group_ifname},
                                                      medium->path(), testing::host_and_join_caps())),
        b(std::make_shared<testing::VethWifiPlatform>(testing::VethWifiHost{netns->b().ns, netns->b().group_ifname},
                                                      medium->path(), testing::host_and_join_caps())) {}
  std::unique_ptr<testing::NetnsPair> netns;
  std::unique_ptr<testing::TempDir> medium;
  std::shared_ptr<testing::VethWifiPlatform> a;
  std::shared_ptr<testing::VethWifiPlatform> b;
};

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

// Sends `bytes` from a's namespace to 10.78.0.2 in b's; answers how many
// arrived intact (each byte is its offset modulo 251).
std::size_t carry_over_group(const testing::NetnsPair& ns, std::size_t bytes) {
  namespace ip = boost::asio::ip;
  std::size_t received = 0;
  std::atomic<bool> listening{false};
  std::thread server([&] {
    testing::NetnsThreadScope in_b(ns.b());
    boost::asio::io_context io;
    ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::make_address("10.78.0.2"), 54999));
    listening = true;
    ip::tcp::socket sock = acceptor.accept();
    std::vector<std::uint8_t> buf(64 * 1024);
    boost::system::error_code ec;
    for (;;) {
      const std::size_t n = sock.read_some(boost::asio::buffer(buf), ec);
      for (std::size_t i = 0; i < n; ++i) {
        if (buf[i] != static_cast<std::uint8_t>((received + i) % 251)) return;
      }
      received += n;
      if (ec) return;
    }
  });
  while (!listening) std::this_thread::yield();
  {
    testing::NetnsThreadScope in_a(ns.a());
    boost::asio::io_context io;
    ip::tcp::socket sock(io);
    boost::system::error_code ec;
    sock.connect(ip::tcp::endpoint(ip::make_address("10.78.0.2"), 54999), ec);
    if (!ec) {
      std::vector<std::uint8_t> data(bytes);
      for (std::size_t i = 0; i < bytes; ++i) data[i] = static_cast<std::uint8_t>(i % 251);
      boost::asio::write(sock, boost::asio::buffer(data), ec);
      sock.shutdown(ip::tcp::socket::shutdown_send, ec);
    }
  }
  server.join();
  return received;
}

TEST(PeerWifiVeth, HostAndJoinAddressTheGroupAndTearItDown) {
  std::string why;
  auto rig = VethRig::make(why);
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
  EXPECT_EQ(carry_over_group(*rig->netns, 4 << 20), std::size_t{4 << 20});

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
