#include "core/services/discovery/account_lane/advert_engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/domain/crypto/ed25519.h"
#include "core/identity/key_id.h"
#include "core/platform/runtime/plain_thread.h"
#include "core/wires/lan_discovery/discovery_socket.h"
#include "testing/eventually.h"
#include "testing/manual_clock.h"
#include "testing/udp_port_blocker.h"

namespace qv::discovery {
namespace advert_engine_net_test_detail {

struct Member {
  crypto::Ed25519KeyPair device = crypto::generate_ed25519_keypair();
  std::string fingerprint;
  AdvertIdentity identity(const crypto::Ed25519KeyPair& account) const {
    AdvertIdentity id;
    id.account_id = identity::key_id_hex(account.public_key);
    id.fingerprint = fingerprint;
    id.cert = std::make_shared<AdvertCertCell>(
        "advert cert cell lock",
        identity::sign_device_cert({.v = 1, .aid = account.public_key, .did = device.public_key, .name = "Desk",
                                    .type = "desktop", .enrolled = 1},
                                   account.seed.key()));
    id.account_key = account.public_key;
    id.signing_seed = std::make_shared<const crypto::SecretBytes>(device.seed.clone());
    return id;
  }
};

class RecordingSink final : public LanDiscoveryListener {
 public:
  void on_peer_appeared(const AccountLanePeer& p) override {
    std::lock_guard l(mu);
    appeared.push_back(p);
  }
  void on_peer_lost(const std::string& id) override {
    std::lock_guard l(mu);
    lost.push_back(id);
  }
  void on_discovery_stopped(const QvError& e) override {
    std::lock_guard l(mu);
    stopped.push_back(e);
  }
  template <class F>
  auto read(F f) {
    std::lock_guard l(mu);
    return f(*this);
  }
  std::mutex mu;
  std::vector<AccountLanePeer> appeared;
  std::vector<std::string> lost;
  std::vector<QvError> stopped;
};

// The bytes waiting in the receive queues of this network's UDP sockets bound
// to the port, as the kernel lists them.
std::uint64_t udp_queued_bytes(std::uint16_t port) {
  std::ifstream table("/proc/self/net/udp");
  std::string line;
  std::getline(table, line);  // the heading
  std::uint64_t queued = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    fields >> slot >> local >> remote >> state >> queues;
    const auto colon = local.find(':');
    const auto split = queues.find(':');
    if (colon == std::string::npos || split == std::string::npos) continue;
    if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    queued += std::stoull(queues.substr(split + 1), nullptr, 16);
  }
  return queued;
}

// One datagram of no meaning to 127.0.0.1:port.
void send_udp_noise(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const char noise[] = "noise";
  ::sendto(fd, noise, sizeof noise, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
}

// One socket on the loopback carries the sender of one member and the
// receiver of another: the sender's unicast supplement to 127.0.0.1 reaches
// the receiver. The sender's pauses step the shared clock.
TEST(AccountLaneNet, AMemberAppearsOnceWhileHeardAndIsLostAfterItsSilence) {
  const auto account = crypto::generate_ed25519_keypair();
  Member a{.fingerprint = std::string(64, 'a')};
  Member b{.fingerprint = std::string(64, 'b')};
  const std::uint16_t port = ::qv::testing::free_udp_port();
  auto socket = lan::lan_discovery_socket(port, [] { return lan::parse_ipv4("127.0.0.1"); }, true);
  ASSERT_TRUE(socket) << socket.error().text;

  qv::testing::ManualClock clock;
  lan::DiscoveryPacing sender_pacing{&clock, [&](std::uint64_t ms) {
                                       std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                       clock.advance(ms);
                                     },
                                     [] { return std::optional<sm::AppLifecycleState>(); }};
  lan::DiscoveryPacing receiver_pacing{&clock, {}, [] { return std::optional<sm::AppLifecycleState>(); }};
  auto sink = std::make_shared<RecordingSink>();
  std::vector<std::string> captured;
  std::mutex captured_mu;

  AdvertEngineConfig sender;
  sender.identity = a.identity(account);
  sender.socket = *socket;
  sender.stop = std::make_shared<std::atomic<bool>>(false);
  sender.sink = sink;
  sender.unicast_targets = [] { return std::vector<std::string>{"127.0.0.1"}; };
  sender.multicast_withheld = [] { return true; };  // the loopback may carry no multicast
  sender.pacing = &sender_pacing;

  AdvertEngineConfig receiver;
  receiver.identity = b.identity(account);
  receiver.socket = *socket;
  receiver.stop = std::make_shared<std::atomic<bool>>(false);
  receiver.sink = sink;
  receiver.live = std::make_shared<LiveDiscoveryState>();
  receiver.discovery_port = port;
  receiver.pacing = &receiver_pacing;

  auto rx = PlainThread::start("test-acct-recv", [receiver] { recv_discovery_advert(receiver); });
  auto tx = PlainThread::start("test-acct-send", [sender] { account_advert_send(sender); });
  ASSERT_TRUE(::qv::testing::eventually([&] {
    return sink->read([](RecordingSink& s) { return !s.appeared.empty(); });
  }));
  // Heard again and again from one address: it appears once.
  const std::uint64_t heard_from = clock.mono_ms();
  ASSERT_TRUE(::qv::testing::eventually([&] { return clock.mono_ms() >= heard_from + 20'000; }));
  sender.stop->store(true);
  tx.join();
  // The clock may only jump once the receiver has recorded the sender's last
  // advert, or it records it as heard after the jump. The receiver takes its
  // datagrams in order, one at a time: once a datagram sent behind them has
  // left the socket, it is done with every advert before it.
  send_udp_noise(port);
  ASSERT_TRUE(::qv::testing::eventually([&] { return udp_queued_bytes(port) == 0; }));

  sink->read([&](RecordingSink& s) {
    ASSERT_EQ(s.appeared.size(), 1u);
    const AccountLanePeer& p = s.appeared[0];
    EXPECT_EQ(p.device_id, identity::key_id_hex(a.device.public_key));
    EXPECT_EQ(lan_socket_addr_text(p.control_addr), "127.0.0.1:53318");
    EXPECT_EQ(lan_socket_addr_text(p.discovery_addr), "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(p.cert_body, sender.identity.cert->with([](auto& c) { return c.body; }));
    EXPECT_TRUE(s.lost.empty());
  });

  // Silence: lost once the lost-after bound has passed on the clock. The
  // last advert went out at most one interval (2 s) before the sender stopped.
  clock.advance(27'000);
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_TRUE(sink->read([](RecordingSink& s) { return s.lost.empty(); }));
  clock.advance(3'100);
  ASSERT_TRUE(::qv::testing::eventually([&] {
    return sink->read([](RecordingSink& s) { return !s.lost.empty(); });
  }));
  receiver.stop->store(true);
  rx.join();
  sink->read([&](RecordingSink& s) {
    EXPECT_EQ(s.lost, std::vector<std::string>{identity::key_id_hex(a.device.public_key)});
    EXPECT_TRUE(s.stopped.empty());
  });
}

// A certificate body the sender cannot decode stops the lane at its first
// cycle, with the build's own error.
TEST(AccountLaneNet, AMalformedCertificateStopsTheLaneAtOnce) {
  const auto account = crypto::generate_ed25519_keypair();
  Member a{.fingerprint = std::string(64, 'a')};
  const std::uint16_t port = ::qv::testing::free_udp_port();
  auto socket = lan::lan_discovery_socket(port, [] { return lan::parse_ipv4("127.0.0.1"); }, true);
  ASSERT_TRUE(socket);
  auto sink = std::make_shared<RecordingSink>();
  AdvertEngineConfig c;
  c.identity = a.identity(account);
  c.identity.cert->with([](identity::SignedCertBody& s) { s.body = {0xff, 0x00}; });
  c.socket = *socket;
  c.stop = std::make_shared<std::atomic<bool>>(false);
  c.sink = sink;
  account_advert_send(c);
  EXPECT_TRUE(c.stop->load());
  sink->read([](RecordingSink& s) {
    ASSERT_EQ(s.stopped.size(), 1u);
    EXPECT_TRUE(s.stopped[0].text.starts_with("build_advert: malformed cert body: ")) << s.stopped[0].text;
  });
}

}  // namespace advert_engine_net_test_detail
}  // namespace qv::discovery
