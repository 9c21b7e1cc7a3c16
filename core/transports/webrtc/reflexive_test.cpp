#include "core/transports/webrtc/reflexive.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/transports/webrtc/transport.h"
#include "testing/scripted_webrtc_peer.h"
#include "testing/stepped_clock.h"

namespace qv::transports::webrtc {
namespace reflexive_test {

namespace asio = boost::asio;

IceCandidate line(std::string addr, std::string type) {
  return IceCandidate{"candidate:1 1 UDP 1 " + addr + " 3478 typ " + type, "0", 0, std::nullopt};
}

class Reflexive : public ::testing::Test {
 protected:
  Reflexive() {
    env.clock = &clock;
    env.build = peers.factory();
    env.console = [](std::string_view) {};
  }
  std::shared_ptr<std::optional<std::optional<std::pair<std::string, std::string>>>> start() {
    auto out = std::make_shared<std::optional<std::optional<std::pair<std::string, std::string>>>>();
    asio::co_spawn(ctx, cache.probe(env), [out](std::exception_ptr e, std::optional<std::pair<std::string, std::string>> r) {
      if (e) std::rethrow_exception(e);
      *out = std::move(r);
    });
    poll();
    return out;
  }
  void poll() {
    ctx.restart();
    ctx.poll();
  }

  qv::testing::SteppedClock clock;
  qv::testing::ScriptedPeerFactory peers;
  LocalIpv4 local = std::array<std::uint8_t, 4>{192, 168, 1, 2};
  ReflexiveCache cache{[this] { return local; }};
  WebrtcEnv env;
  asio::io_context ctx;
};

TEST_F(Reflexive, TheFirstReflexiveCandidateWinsOverAnEarlierHost) {
  auto r = start();
  peers.built.at(0)->gather(line("192.168.1.2", "host"));
  poll();
  EXPECT_FALSE(*r);  // a host candidate alone does not end the wait
  peers.built[0]->gather(line("203.0.113.9", "srflx"));
  poll();
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, (std::pair<std::string, std::string>{"server-p2p", "203.0.113.9:3478"}));
  // The same network: the cached pair, no second connection.
  auto again = start();
  ASSERT_TRUE(*again);
  EXPECT_EQ(**again, **r);
  EXPECT_EQ(peers.built.size(), 1u);
}

TEST_F(Reflexive, AHostCandidateOnlyWhenNoneOtherCameInTime) {
  auto r = start();
  peers.built.at(0)->gather(line("192.168.1.2", "host"));
  clock.advance(4'999);
  poll();
  EXPECT_FALSE(*r);
  clock.advance(1);
  poll();
  ASSERT_TRUE(*r);
  EXPECT_EQ(**r, (std::pair<std::string, std::string>{"server-p2p", "192.168.1.2:3478"}));
  // Moved to another network with nothing gathered: nothing, and the old entry stays.
  local = std::nullopt;
  auto moved = start();
  clock.advance(5'000);
  poll();
  ASSERT_TRUE(*moved);
  EXPECT_FALSE(**moved);
  local = std::array<std::uint8_t, 4>{192, 168, 1, 2};
  auto back = start();
  ASSERT_TRUE(*back);
  ASSERT_TRUE(**back);
  EXPECT_EQ((**back)->second, "192.168.1.2:3478");
  EXPECT_EQ(reflexive_address_of("candidate:1 1 UDP"), "candidate:1 1 UDP");
}

// What a pick exchanges before it knows the server path is taken: no
// connection is built for it, whatever the cache holds.
TEST_F(Reflexive, TheServerCandidateOfAPickGathersNothing) {
  WebrtcTransport transport(env, {}, [this] { return local; });
  const auto server = [](std::string addr) { return std::pair<std::string, std::string>{"server-p2p", std::move(addr)}; };
  EXPECT_EQ(transport.server_candidate(), server("192.168.1.2"));
  EXPECT_TRUE(peers.built.empty());
  // A probe that ran on this network gives its address.
  std::optional<std::optional<std::pair<std::string, std::string>>> probed;
  asio::co_spawn(ctx, transport.reflexive_cache(), [&](std::exception_ptr e, auto r) {
    if (e) std::rethrow_exception(e);
    probed = std::move(r);
  });
  poll();
  peers.built.at(0)->gather(line("203.0.113.9", "srflx"));
  poll();
  ASSERT_TRUE(probed && *probed);
  EXPECT_EQ(transport.server_candidate(), server("203.0.113.9:3478"));
  // Another network, or none: the LAN address as it is now.
  local = std::array<std::uint8_t, 4>{10, 0, 0, 7};
  EXPECT_EQ(transport.server_candidate(), server("10.0.0.7"));
  local = std::nullopt;
  EXPECT_EQ(transport.server_candidate(), server("0.0.0.0"));
  EXPECT_EQ(peers.built.size(), 1u);
}

}  // namespace reflexive_test
}  // namespace qv::transports::webrtc
