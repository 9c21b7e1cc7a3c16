/*
 * Runs the bridge against a recorded platform link and real loopback sockets, all on one
 * io_context driven by the test thread. The tests follow a session's life: nothing opens without a
 * link, a new session replaces the old one, and dial tokens vanish when their session ends. Tokens
 * are looked up by listener address in a registry outside the bridge, so checking an old address
 * shows whether shutdown cleaned up.
 */
#include "core/transports/awdl_mux/awdl_bridge_core.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/ports/transports/socket_endpoint.h"
#include "core/transports/awdl_mux/awdl_test_support_internal.h"
#include "testing/log_capture.h"

namespace qv::awdl_mux::detail_awdl_bridge_net_test {

namespace asio = boost::asio;

// The bridge is declared last and so destroyed first, while the slot it refers to and the
// io_context its session runs on still exist. Ports 1 and 2 only fill the local listeners; no test
// here opens a lane to them.
struct BridgeFixture {
  asio::io_context io;
  qv::testing::LogCapture logs;
  platform::PlatformStreamSlot slot;
  test::RecordedLink link;
  CoreAwdlBridge bridge{AwdlLocalListeners{{"127.0.0.1", 1}, {"127.0.0.1", 2}}, slot};

  template <class T>
  T run(asio::awaitable<T> a) {
    // Shared with the completion handler, so a handler that runs late still has somewhere to
    // write. If no result ever arrives, value() below throws rather than returning an empty
    // result.
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(io, std::move(a), [out](std::exception_ptr e, T v) {
      if (e) std::rethrow_exception(e);
      out->emplace(std::move(v));
    });
    test::run_until(io, [&] { return out->has_value(); });
    return std::move(out->value());
  }
  bool refuses_connections(const ports::SocketAddr& at) {
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    // A listening port accepts this connect through its backlog even when no accept loop is
    // running, so only a closed listener refuses.
    s.connect(*ports::socket_endpoint_of(at), ec);
    return ec == asio::error::connection_refused;
  }
};

TEST(CoreAwdlBridge, WithoutAPlatformLinkNothingOpens) {
  BridgeFixture f;
  EXPECT_FALSE(f.bridge.platform_link_present());
  const QvError none(ErrorKind::Transport, "awdl: no platform link is registered");
  EXPECT_EQ(f.run(f.bridge.open_awdl_bridge()).error(), none);
  EXPECT_EQ(f.run(f.bridge.serve_awdl_lanes()).error(), none);
  EXPECT_EQ(f.bridge.current_session(), nullptr);
}

TEST(CoreAwdlBridge, ASecondOpenReplacesTheFirstWithNewPortsAndToken) {
  BridgeFixture f;
  f.slot.install(f.link.stream);
  ASSERT_TRUE(f.bridge.platform_link_present());
  const platform::AwdlDialable first = f.run(f.bridge.open_awdl_bridge()).value();
  EXPECT_EQ(platform::awdl_dial_token_check(first.control), first.token);
  EXPECT_EQ(platform::awdl_dial_token_check(first.data), first.token);
  EXPECT_EQ(f.logs.count("awdl bridge dialable on " + first.control.to_string() + " (control) and " +
                         first.data.to_string() + " (data)"),
            1u);
  const platform::AwdlDialable second = f.run(f.bridge.open_awdl_bridge()).value();
  EXPECT_NE(second.token, first.token);
  // The ports must differ because the second pair is bound while the first session still holds its
  // own.
  EXPECT_NE(second.control, first.control);
  EXPECT_EQ(platform::awdl_dial_token_check(first.control), std::nullopt);
  EXPECT_EQ(platform::awdl_dial_token_check(first.data), std::nullopt);
  EXPECT_EQ(platform::awdl_dial_token_check(second.data), second.token);
  EXPECT_EQ(platform::awdl_dial_token_check(ports::SocketAddr{"127.0.0.1", 9}), std::nullopt);  // no listener's
  // An io_context that has stopped runs nothing more until it is restarted. The old accept loops
  // own their listeners, so the old ports close only once those aborted coroutines get to finish.
  f.io.restart();
  f.io.poll();  // the first session's accept loops end
  EXPECT_TRUE(f.refuses_connections(first.control));
  EXPECT_FALSE(f.refuses_connections(second.control));
  f.bridge.close_awdl_session();
}

TEST(CoreAwdlBridge, ServingReplacesADialingSession) {
  BridgeFixture f;
  f.slot.install(f.link.stream);
  const platform::AwdlDialable d = f.run(f.bridge.open_awdl_bridge()).value();
  // Held here so the session can still be asked about its state after the bridge lets go of it.
  auto dialing = f.bridge.current_session();
  ASSERT_TRUE(f.run(f.bridge.serve_awdl_lanes()));
  EXPECT_TRUE(dialing->is_shut_down());
  EXPECT_FALSE(f.bridge.current_session()->is_dialing());
  EXPECT_EQ(platform::awdl_dial_token_check(d.control), std::nullopt);
  f.bridge.close_awdl_session();
}

TEST(CoreAwdlBridge, TokensAreForgottenWhenThePlatformLinkEnds) {
  BridgeFixture f;
  f.slot.install(f.link.stream);
  const platform::AwdlDialable d = f.run(f.bridge.open_awdl_bridge()).value();
  // Ending the inbound side makes the frame pump read the end of the link and shut its session
  // down.
  f.link.stream->end_inbound();
  // The bridge keeps pointing at a session that ended by itself, so this is not null.
  ASSERT_TRUE(test::run_until(f.io, [&] { return f.bridge.current_session()->is_shut_down(); }));
  EXPECT_EQ(platform::awdl_dial_token_check(d.control), std::nullopt);
  EXPECT_EQ(platform::awdl_dial_token_check(d.data), std::nullopt);
}

}  // namespace qv::awdl_mux::detail_awdl_bridge_net_test
