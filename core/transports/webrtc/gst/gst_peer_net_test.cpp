#include "core/transports/webrtc/gst/gst_peer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/transports/webrtc/establish.h"
#include "core/transports/webrtc/ice.h"
#include "testing/fake_control_transport.h"
#include "testing/scoped_env.h"

namespace qv::transports::webrtc::gst {
namespace gst_peer_net_test {

namespace asio = boost::asio;

TEST(GstPeerUris, StunAndTurnInTheStacksForm) {
  EXPECT_EQ(stun_server_uri("stun:h.example:3478"), "stun://h.example:3478");
  EXPECT_EQ(stun_server_uri("turn:x"), "");
  const struct {
    const char* uri;
    const char* user;
    const char* pass;
    const char* want;
  } cases[] = {
      {"turn:relay.example:3478?transport=udp", "u", "p", "turn://u:p@relay.example:3478?transport=udp"},
      {"turns:relay.example:5349?transport=tcp", "us er", "p@ss:/w", "turns://us%20er:p%40ss%3A%2Fw@relay.example:5349?transport=tcp"},
      {"turn:", "u", "p", ""},
      {"stun:relay.example", "u", "p", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(turn_server_uri(c.uri, c.user, c.pass), c.want);
  }
}

// Two webrtcbin connections in one process negotiate over a line pair on
// loopback (no STUN server: loopback is allowed) and carry a message.
TEST(GstPeerPair, TwoConnectionsOpenTheDataChannelOverALinePair) {
  qv::testing::ScopedEnv stun("QV_WEBRTC_STUN", nullptr);
  clear_ice_config();
  WebrtcEnv env;
  env.build = gst_peer_factory();
  asio::io_context ctx;
  auto [a, b] = qv::testing::fake_line_pair();
  ports::SessionId session;
  session.fill(7);
  std::optional<Result<EstablishedPeer>> offerer, answerer;
  asio::co_spawn(ctx, webrtc_establish(env, {}, a, session, WebrtcRole::Offerer, false),
                 [&](std::exception_ptr e, Result<EstablishedPeer> r) {
                   if (e) std::rethrow_exception(e);
                   offerer = std::move(r);
                 });
  asio::co_spawn(ctx, webrtc_establish(env, {}, b, session, WebrtcRole::Answerer, false),
                 [&](std::exception_ptr e, Result<EstablishedPeer> r) {
                   if (e) std::rethrow_exception(e);
                   answerer = std::move(r);
                 });
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!(offerer && answerer) && std::chrono::steady_clock::now() < guard) {
    ctx.restart();
    ctx.run_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(offerer && answerer);
  ASSERT_TRUE(*offerer) << offerer->error().text;
  ASSERT_TRUE(*answerer) << answerer->error().text;
  EXPECT_EQ((*offerer)->channel->label(), "quorvane-data");
  EXPECT_EQ((*answerer)->channel->label(), "quorvane-data");
  const crypto::Bytes hello{1, 2, 3};
  ASSERT_TRUE((*offerer)->channel->send(hello));
  std::optional<crypto::Bytes> got;
  asio::co_spawn(ctx, (*answerer)->inbound->pop(), [&](std::exception_ptr, std::optional<crypto::Bytes> m) { got = m; });
  while (!got && std::chrono::steady_clock::now() < guard) {
    ctx.restart();
    ctx.run_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, hello);
  // No SDP on the line carried a candidate line.
  for (const auto& m : a->sent()) {
    if (auto* o = std::get_if<wires::WebrtcOffer>(&m)) EXPECT_EQ(o->sdp.find("a=candidate"), std::string::npos);
  }
  bool closed = false;
  asio::co_spawn(ctx,
                 [&]() -> asio::awaitable<void> {
                   co_await close_peer_connection(env, (*offerer)->pc, (*offerer)->inbound);
                   co_await close_peer_connection(env, (*answerer)->pc, (*answerer)->inbound);
                 },
                 [&](std::exception_ptr) { closed = true; });
  while (!closed && std::chrono::steady_clock::now() < guard + std::chrono::seconds(15)) {
    ctx.restart();
    ctx.run_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(closed);
}

}  // namespace gst_peer_net_test
}  // namespace qv::transports::webrtc::gst
