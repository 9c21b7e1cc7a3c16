// Two devices forming a direct Wi-Fi link over the simulated veth platform in
// two network namespaces: the group is a second veth pair the fixture leaves
// down; the link service brings it up, addresses it and tears it down. The
// anchor is a sealed in-memory line, or a sealed line over the base veth for
// the roles, declines and quarantine; the clock is the real one, and no bound
// is waited out.
#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "core/domain/crypto/random.h"

#include "core/services/peer_wifi/service/peer_wifi_link.h"
#include "testing/netns_pair.h"
#include "testing/netns_stream.h"
#include "testing/peer_wifi_sim/handshake_anchor.h"
#include "testing/peer_wifi_sim/veth_wifi_platform.h"
#include "testing/peer_wifi_sim/veth_wifi_rig.h"
#include "testing/peer_wifi_sim/wifi_pair_fixture.h"
#include "testing/run_awaitable.h"
#include "testing/tcp_line_transport.h"

namespace qv::peer_wifi {
namespace {

using testing::RecordingLinkListener;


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

// A control line over the base veth, from a's namespace to b's, opened by
// the certificate key exchange of two devices of one account and sealed with
// its session key, as a session's anchor is after its handshake.
struct BaseVethAnchor {
  std::shared_ptr<testing::TcpLineTransport> raw_a, raw_b;
  std::shared_ptr<ports::ControlTransport> a, b;
  ~BaseVethAnchor() {
    if (raw_a) raw_a->close();
    if (raw_b) raw_b->close();
  }
};

std::unique_ptr<BaseVethAnchor> base_veth_anchor(const testing::NetnsPair& ns, boost::asio::io_context& io) {
  namespace ip = boost::asio::ip;
  std::optional<ip::tcp::socket> accepted;
  std::atomic<bool> listening{false};
  std::thread server([&] {
    testing::NetnsThreadScope in_b(ns.b());
    ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::make_address(ns.b().ipv4), 54998));
    listening = true;
    accepted.emplace(acceptor.accept());
  });
  while (!listening) std::this_thread::yield();
  ip::tcp::socket dialled(io);
  {
    testing::NetnsThreadScope in_a(ns.a());
    dialled.connect(ip::tcp::endpoint(ip::make_address(ns.b().ipv4), 54998));
  }
  server.join();
  auto out = std::make_unique<BaseVethAnchor>();
  out->raw_a = std::make_shared<testing::TcpLineTransport>(std::move(dialled));
  out->raw_b = std::make_shared<testing::TcpLineTransport>(std::move(*accepted));
  const auto [creds_a, creds_b] = testing::handshake_account_devices();
  std::optional<Result<testing::HandshakeAnchor>> a, b;
  testing::spawn_awaitable(io, testing::dial_handshake_anchor(out->raw_a, creds_a, crypto::random_array<16>()), a);
  testing::spawn_awaitable(io, testing::answer_handshake_anchor(out->raw_b, creds_b), b);
  for (int i = 0; i < 500 && !(a && b); ++i) {
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(a && *a) << (a && !*a ? a->error().text : "the dialler did not finish");
  EXPECT_TRUE(b && *b) << (b && !*b ? b->error().text : "the answerer did not finish");
  if (!(a && *a && b && *b)) return nullptr;
  EXPECT_EQ((*a)->peer_device_id, creds_b->device_id);
  EXPECT_EQ((*b)->peer_device_id, creds_a->device_id);
  out->a = (*a)->sealed;
  out->b = (*b)->sealed;
  io.restart();
  return out;
}

std::string err_of(const std::optional<WifiResult<HeldGroup>>& r) {
  if (!r) return "(did not end)";
  return *r ? std::string() : r->error().text();
}

struct VethFormation {
  std::optional<WifiResult<HeldGroup>> a;
  std::optional<WifiResult<HeldGroup>> b;
  std::size_t b_sent_lines = 0;  // what b wrote on the line after the handshake
};

// Both devices form over a fresh sealed line across the base veth; only b
// runs when `b_only` (a's side is not started).
VethFormation form_over_base_veth(testing::VethRig& rig, testing::WifiPair& pair, bool b_only = false) {
  boost::asio::io_context io;
  auto anchor = base_veth_anchor(*rig.netns, io);
  if (!anchor) return {};
  // The handshake's own answer is not the formation's.
  const std::size_t handshake_lines = anchor->raw_b->sent_lines().size();
  pair.session_id[0] = static_cast<std::uint8_t>(pair.session_id[0] + 1);
  auto ctx_a = pair.context(pair.a, pair.b, anchor->a);
  auto ctx_b = pair.context(pair.b, pair.a, anchor->b);
  ctx_a.env.clock = &system_wait_clock();
  ctx_b.env.clock = &system_wait_clock();
  VethFormation f;
  if (!b_only) testing::spawn_awaitable(io, run_peer_wifi_link(ctx_a), f.a);
  testing::spawn_awaitable(io, run_peer_wifi_link(ctx_b), f.b);
  for (int i = 0; i < 3000 && !(f.b && (b_only || f.a)); ++i) {
    io.restart();
    io.run_for(std::chrono::milliseconds(10));
  }
  f.b_sent_lines = anchor->raw_b->sent_lines().size() - handshake_lines;
  anchor.reset();
  io.restart();
  io.poll();
  return f;
}

void install_system_sinks(testing::WifiPair& pair, std::shared_ptr<RecordingLinkListener> listener_a = nullptr,
                          std::shared_ptr<RecordingLinkListener> listener_b = nullptr) {
  for (auto [d, listener] : {std::pair{&pair.a, listener_a}, std::pair{&pair.b, listener_b}}) {
    d->registry.install_listeners(listener, d->consent,
                                  std::make_shared<platform::CorePeerWifiAdapterSink>(d->table, d->registry, system_wait_clock()));
  }
}

constexpr const char* kHostUp = R"(Up { local_ip: "10.78.0.1", peer_ip: None, scope_id: None })";
constexpr const char* kJoinerUp = R"(Up { local_ip: "10.78.0.2", peer_ip: Some("10.78.0.1"), scope_id: None })";
constexpr const char* kTornDown = R"(Down { reason: "torn down" })";

// Who hosts and who declines, over the veth platform and a sealed line on the
// base veth: the host's veth holds .1, the joiner's .2; a decline leaves both
// veths down with the texts each side reports.
TEST(PeerWifiVeth, RolesAndDeclinesOverTheBaseVethAnchor) {
  platform::PeerWifiCaps join_only = testing::host_and_join_caps();
  join_only.can_host_ap = false;
  struct Case {
    const char* name;
    platform::PeerWifiCaps caps_a;
    bool a_consents;
    std::string err_a, err_b;
    std::vector<std::string> addresses_a, addresses_b;
    std::vector<std::string> states_a, states_b;  // the link states each front end hears
  };
  const Case cases[] = {
      {"A hosts", testing::host_and_join_caps(), true, "", "", {"10.78.0.1/24"}, {"10.78.0.2/24"},
       {"Forming", kHostUp, kTornDown}, {"Forming", kJoinerUp, kTornDown}},
      {"caps swapped: B hosts", join_only, true, "", "", {"10.78.0.2/24"}, {"10.78.0.1/24"},
       {"Forming", kJoinerUp, kTornDown}, {"Forming", kHostUp, kTornDown}},
      {"A declines", testing::host_and_join_caps(), false, "no consent to form a direct Wi-Fi link with device bbbbbbbb",
       "peer wi-fi handshake (await credentials): peer abandoned the formation", {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string why;
    auto rig = testing::VethRig::make(why);
    if (!rig) GTEST_SKIP() << why;
    rig->a->set_caps(c.caps_a);
    testing::WifiPair pair(rig->a, rig->b);
    auto listener_a = std::make_shared<RecordingLinkListener>();
    auto listener_b = std::make_shared<RecordingLinkListener>();
    install_system_sinks(pair, listener_a, listener_b);
    pair.a.consent->set_answer(c.a_consents);
    auto f = form_over_base_veth(*rig, pair);
    EXPECT_EQ(err_of(f.a), c.err_a);
    EXPECT_EQ(err_of(f.b), c.err_b);
    EXPECT_EQ(rig->a->group_addresses(), c.addresses_a);
    EXPECT_EQ(rig->b->group_addresses(), c.addresses_b);
    EXPECT_EQ(pair.a.consent->asked(), 1u);
    if (f.a && *f.a) (**f.a)->release_group();
    if (f.b && *f.b) (**f.b)->release_group();
    EXPECT_FALSE(rig->a->group_up());
    EXPECT_FALSE(rig->b->group_up());
    EXPECT_EQ(listener_a->states(), c.states_a);
    EXPECT_EQ(listener_b->states(), c.states_b);
    rig->a->set_link_sink(nullptr);
    rig->b->set_link_sink(nullptr);
  }
}

// After two joins the platform refuses, the third attempt is refused before
// anything crosses the line.
TEST(PeerWifiVeth, RefusedJoinsQuarantineThePeer) {
  std::string why;
  auto rig = testing::VethRig::make(why);
  if (!rig) GTEST_SKIP() << why;
  rig->b->refuse_joins_after(0);
  testing::WifiPair pair(rig->a, rig->b);
  install_system_sinks(pair);
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto f = form_over_base_veth(*rig, pair);
    EXPECT_EQ(err_of(f.b), "peer wi-fi join failed: transport error: the radio refused to join");
    EXPECT_FALSE(rig->a->group_up()) << "the host released its group";
  }
  auto third = form_over_base_veth(*rig, pair, /*b_only=*/true);
  EXPECT_EQ(err_of(third.b), "direct Wi-Fi link to device aaaaaaaa is quarantined after repeated failures");
  EXPECT_EQ(third.b_sent_lines, 0u) << "a quarantined attempt sends nothing";
  rig->a->set_link_sink(nullptr);
  rig->b->set_link_sink(nullptr);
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
