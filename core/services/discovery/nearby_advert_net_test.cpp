// The advertiser and the scan over loopback sockets (multicast leaves only
// through lo): what counts as sent, and a device appearing and going stale.
#include "core/services/discovery/nearby_advert.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "core/services/discovery/nearby_discovery.h"
#include "core/services/discovery/nearby_scan.h"
#include "core/wires/lan_discovery/discovery_socket.h"
#include "testing/log_capture.h"
#include "testing/udp_port_blocker.h"

namespace qv::discovery {
namespace {


NearbyAdvert advert_net_fields(char id) {
  NearbyAdvert a;
  a.alias = "";
  a.device_type = "desktop";
  a.fingerprint = std::string(64, 'e');
  a.orv = {std::string(64, id), "desktop", "127.0.0.1:53318", "linux"};
  return a;
}

lan::InterfaceSource advert_loopback() {
  return [] { return lan::parse_ipv4("127.0.0.1"); };
}

TEST(NearbyAdvertiserNet, AUnicastSupplementCarriesARefusedMulticast) {
  const std::uint16_t port = ::qv::testing::free_udp_port();
  std::atomic<int> asks{0};
  int blocker = -1;
  // The restart's ask takes the port away, so the main socket stays closed
  // while the send socket (bound to 127.0.0.1) still works.
  auto s = lan::lan_discovery_socket(port, [&]() -> std::optional<lan::Ipv4Bytes> {
    if (asks.fetch_add(1) == 1) blocker = qv::testing::bind_udp_port_blocker(port);
    return lan::parse_ipv4("127.0.0.1");
  }, true);
  ASSERT_TRUE(s);
  ASSERT_EQ((*s)->restart().outcome, lan::RestartOutcome::Failed);
  ASSERT_GE(blocker, 0);
  ASSERT_FALSE((*s)->send_multicast({1}));

  NearbyAdvertSources sources;
  sources.visible_now = [] { return true; };
  std::vector<std::string> targets = {"127.0.0.1"};
  sources.visible_targets = [&] { return targets; };
  NearbyAdvertiser adv(advert_net_fields('1'), *s, sources);
  EXPECT_TRUE(adv.build_nearby_advert());
  char buf[4096];
  ssize_t n = ::recv(blocker, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf, static_cast<std::size_t>(n)).find("\"alias\":\"Nearby device\""), std::string::npos);

  targets.clear();
  auto r = adv.build_nearby_advert();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().wrapped()->text, "discovery socket is being re-created");

  // Not visible and no dark advert: nothing to send is a success.
  sources.visible_now = [] { return false; };
  NearbyAdvertiser dark(advert_net_fields('1'), *s, sources);
  EXPECT_TRUE(dark.build_nearby_advert());
  ::close(blocker);
}

struct ScanNetListener : NearbyDiscoveryListener {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<NearbyDevice> appeared;
  std::vector<std::string> lost;
  void on_device_appeared(const NearbyDevice& d) override {
    std::lock_guard l(mu);
    appeared.push_back(d);
    cv.notify_all();
  }
  void on_device_lost(const std::string& id) override {
    std::lock_guard l(mu);
    lost.push_back(id);
    cv.notify_all();
  }
  void on_discovery_stopped(const QvError&) override {}
  template <class P>
  bool wait(P pred) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(5), pred);
  }
};

TEST(NearbyDiscoveryNet, OneSocketCarriesTheAdvertAndTheScan) {
  const std::uint16_t port = ::qv::testing::free_udp_port();
  auto socket = lan::lan_discovery_socket(port, advert_loopback(), true);
  ASSERT_TRUE(socket);
  auto listener = std::make_shared<ScanNetListener>();
  auto nearby = std::make_shared<NearbyDiscovery>(std::string(64, 'f'), [&] { return Result<std::shared_ptr<lan::DiscoverySocket>>(*socket); }, 53318);
  nearby->set_listener(listener);
  ASSERT_TRUE(nearby->start());
  EXPECT_TRUE(nearby->running());

  NearbyAdvertSources sources;
  sources.visible_now = [] { return true; };
  // Unicast to ourselves lands on the same socket the scan reads.
  sources.visible_targets = [] { return std::vector<std::string>{"127.0.0.1"}; };
  NearbyAdvertiser adv(advert_net_fields('2'), *socket, sources);
  ASSERT_TRUE(adv.build_nearby_advert());
  ASSERT_TRUE(listener->wait([&] { return !listener->appeared.empty(); }));
  {
    std::lock_guard l(listener->mu);
    EXPECT_EQ(listener->appeared.size(), 1u);  // multicast and unicast copies: one appearance
    EXPECT_EQ(listener->appeared[0].control_addr, "127.0.0.1:53318");
    EXPECT_EQ(listener->appeared[0].os, "linux");
  }
  // Our own adverts (same fingerprint) are dropped.
  auto own = advert_net_fields('3');
  own.fingerprint = std::string(64, 'f');
  NearbyAdvertiser self(own, *socket, sources);
  ASSERT_TRUE(self.build_nearby_advert());
  // A new explicit start announces the known device again.
  nearby->bump_start_counter();
  ASSERT_TRUE(nearby->start());
  ASSERT_TRUE(adv.build_nearby_advert());
  ASSERT_TRUE(listener->wait([&] { return listener->appeared.size() >= 2; }));
  {
    std::lock_guard l(listener->mu);
    for (const auto& d : listener->appeared) EXPECT_EQ(d.device_id, std::string(64, '2'));
  }
  nearby->stop();
  EXPECT_FALSE(nearby->running());
}

}  // namespace
}  // namespace qv::discovery
