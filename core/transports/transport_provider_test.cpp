/*
 * Checks what a provider answers with and without a WebRTC transport behind it, and the starting
 * values of a WebRTC rung's state. Awaitable operations are driven to their end on a local
 * io_context by run_awaitable, whose result wraps the operation's own, so the tests assert the
 * wrapper before they read the error inside. The failing transport below stands behind a real
 * provider, so the error texts compared are those the rung builds around the transport's error.
 */
#include "core/transports/transport_provider.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/transports/rungs.h"
#include "testing/run_awaitable.h"
#include "testing/scoped_env.h"

namespace qv::transports {
namespace {

namespace asio = boost::asio;
using ports::DataPlaneError;

using qv::testing::ScopedEnv;

// One provider serves all the cases while the variables change under it, so a provider that read
// them once at construction would fail here.
TEST(TransportProvider, SwitchesAndLimits) {
  const TransportProvider provider;
  struct Case {
    const char* value;
    bool on;
  };
  // The no-break space and the ideographic space show that trimming covers white space beyond
  // ASCII. "2" shows that only the listed words switch on, not any non-zero number, and the lone
  // 0xFF byte is a value that is not UTF-8.
  const std::vector<Case> cases = {{" TRUE ", true}, {"Yes", true},   {"On", true},   {"1", true},
                                   {"\u00a0true\u3000", true},        {"0", false},   {"false", false},
                                   {"no", false},    {"2", false},    {"", false},    {nullptr, false},
                                   {"\xff", false}};
  for (const auto& c : cases) {
    // A null value stands for the unset variable and must not reach the trace as a string, hence
    // the substitute text.
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // Both guards live for one pass of the loop, so a case does not see the values of the one
    // before it.
    ScopedEnv webrtc("QV_FORCE_WEBRTC", c.value);
    ScopedEnv relay("QV_FORCE_RELAY", c.value);
    EXPECT_EQ(provider.force_webrtc(), c.on);
    EXPECT_EQ(provider.ice_policy(), c.on ? IcePolicy::RelayOnly : IcePolicy::All);
  }
  EXPECT_EQ(provider.webrtc_negotiation_limit(true), std::chrono::seconds(90));
  EXPECT_EQ(provider.webrtc_negotiation_limit(false), std::chrono::seconds(20));
}

// Covers the rungs' classes, the bind preference of the two LAN paths, and the refusals: a LAN
// rung has no relay to rebuild with, and a provider built without a WebRTC transport still makes a
// rung, which fails when opened.
TEST(TransportProvider, RungClassesAndRelayRefusals) {
  asio::io_context ctx;
  TransportProvider provider;
  const std::string fp(64, 'a');
  auto lan = provider.lan_direct_rung(fp, "https://127.0.0.1:1");
  auto wifi = provider.peer_wifi_rung(fp, "https://127.0.0.1:1");
  EXPECT_EQ(lan->rung_class(), ports::RungClass::LanDirect);
  EXPECT_EQ(wifi->rung_class(), ports::RungClass::PeerWifi);
  EXPECT_TRUE(lan->opens_without_device_change());
  // The plain path leaves the preference unset, which is not the same as false; the binding
  // variant sets it to true.
  EXPECT_EQ(provider.lan_data_path(fp, "https://h")->bind_preference(), std::nullopt);
  EXPECT_EQ(provider.lan_data_path_binding(fp, "https://h")->bind_preference(), std::optional<bool>(true));
  auto a = qv::testing::run_awaitable(ctx, lan->rebuild_with_relay());
  auto b = qv::testing::run_awaitable(ctx, wifi->rebuild_with_relay());
  ASSERT_TRUE(a && b);
  // The refusal names the rung's class, so the two LAN rungs are told apart by text as well as by
  // class.
  EXPECT_EQ(a->error(), DataPlaneError::transport("this LanDirect rung has no relay"));
  EXPECT_EQ(b->error(), DataPlaneError::transport("this PeerWifi rung has no relay"));

  // Without a WebRTC transport the WebRTC operations say so.
  auto rtc = provider.webrtc_rung(nullptr, {}, std::chrono::seconds(1));
  EXPECT_EQ(rtc->rung_class(), ports::RungClass::ServerP2p);
  auto opened = qv::testing::run_awaitable(ctx, rtc->open());
  ASSERT_TRUE(opened);
  // The text has two layers: "webrtc renegotiate: " is put in front by the rung's open, and the
  // rest is the text of the missing-transport error.
  EXPECT_EQ(opened->error(),
            DataPlaneError::transport("webrtc renegotiate: transport error: webrtc transport is not installed"));
  auto direct = qv::testing::run_awaitable(ctx, provider.open_webrtc_path(nullptr, {}, std::chrono::seconds(1)));
  ASSERT_TRUE(direct);
  // The provider's direct operation passes the same error on without the rung's prefix.
  EXPECT_EQ(direct->error(), webrtc_not_installed());
}

// A WebRTC transport whose negotiations fail, counting relay-hold events.
class FailingWebRtc final : public WebRtcTransportPort {
 public:
  // Counts the calls of relay_hold_event, so a test can tell which rung operation reports to the
  // relay holds.
  int hold_events = 0;
  asio::awaitable<Result<std::shared_ptr<WebrtcReceiverHandle>>> open_webrtc_receiver(
      std::shared_ptr<ports::ControlTransport>, ports::SessionId, std::shared_ptr<WebrtcRecvHandler>) override {
    co_return fail(ErrorKind::Transport, "no offer");
  }
  // The negotiation behind the rung's open(); its text comes back after the "webrtc renegotiate"
  // prefix.
  asio::awaitable<Result<std::shared_ptr<OpenedWebRtcPath>>> relay_backed_rung(std::shared_ptr<TransportProviderState>,
                                                                               std::shared_ptr<ports::ControlTransport>,
                                                                               ports::SessionId) override {
    co_return fail(ErrorKind::Transport, "ice failed");
  }
  // No credential is given, yet the rebuild still goes on to the server list and webrtc_establish,
  // as the "relay refused" text in the test shows.
  asio::awaitable<std::optional<std::shared_ptr<RelayCredential>>> await_relay_credential(
      std::shared_ptr<TransportProviderState>, ports::SessionId) override {
    co_return std::nullopt;
  }
  // Exactly one server, so that webrtc_establish can check by the count that the list reached it.
  std::vector<IceServer> turn_servers_from_env(const std::optional<std::shared_ptr<RelayCredential>>&) override {
    return {IceServer{{"turn:127.0.0.1:3478"}, "u", "p"}};
  }
  asio::awaitable<Result<std::shared_ptr<OpenedWebRtcPath>>> webrtc_establish(std::vector<IceServer> servers,
                                                                              std::shared_ptr<ports::ControlTransport>,
                                                                              ports::SessionId, bool relay_only) override {
    // EXPECT is needed here: the ASSERT macros leave by a plain return, which a coroutine may not
    // contain.
    EXPECT_EQ(servers.size(), 1u);
    // A relay rebuild must ask for relay candidates only, whatever the environment's policy says.
    EXPECT_TRUE(relay_only);
    co_return fail(ErrorKind::Transport, "relay refused");
  }
  void relay_hold_event(std::shared_ptr<TransportProviderState>, ports::SessionId) override { ++hold_events; }
  // Both negotiations above fail, so there is no opened path to make a lane from.
  std::shared_ptr<WebrtcLane> webrtc_data_path(WebRtcRungState) override { return nullptr; }
  asio::awaitable<std::optional<std::pair<std::string, std::string>>> reflexive_cache() override {
    co_return std::nullopt;
  }
  std::optional<std::pair<std::string, std::string>> server_candidate() override { return std::nullopt; }
  void relay_hold_bind(ports::SessionId, std::array<std::uint8_t, 16>, std::uint64_t) override {}
  void relay_hold_request_early(ports::SessionId, bool) override {}
  void relay_hold_set_bytes(ports::SessionId, std::uint64_t) override {}
  void relay_hold_end(ports::SessionId) override {}
};

// The two ways a rung can negotiate carry different prefixes, and each keeps the transport's own
// text at the end.
TEST(TransportProvider, WebRtcRungWrapsNegotiationFailures) {
  asio::io_context ctx;
  auto port = std::make_shared<FailingWebRtc>();
  TransportProvider provider(port);
  auto rung = provider.webrtc_rung(nullptr, {}, std::chrono::seconds(7));
  auto opened = qv::testing::run_awaitable(ctx, rung->open());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->error(), DataPlaneError::transport("webrtc renegotiate: transport error: ice failed"));
  // A failed open leaves the relay holds alone; the single event counted below comes from the
  // rebuild.
  EXPECT_EQ(port->hold_events, 0);
  // The rebuild runs on the same rung after its open failed, so a failed open does not use the
  // rung up.
  auto rebuilt = qv::testing::run_awaitable(ctx, rung->rebuild_with_relay());
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->error(), DataPlaneError::transport("webrtc relay rebuild: transport error: relay refused"));
  EXPECT_EQ(port->hold_events, 1);
}

// Of the limits, only answer_limit follows the argument, here 3 s; the other three are the same
// for every rung.
TEST(TransportProvider, NewRungStateHoldsTheFixedLimits) {
  const auto s = new_rung_state(nullptr, std::chrono::seconds(3));
  EXPECT_EQ(s.prepare_answer_limit, std::chrono::seconds(120));
  EXPECT_EQ(s.stall_limit, std::chrono::seconds(20));
  EXPECT_EQ(s.keep_alive, std::chrono::seconds(5));
  EXPECT_EQ(s.answer_limit, std::chrono::seconds(3));
  EXPECT_EQ(s.counters, (std::array<std::uint64_t, 4>{}));
  // A new rung has no mode chosen yet, but its cell already exists.
  EXPECT_FALSE(s.mode);
  EXPECT_TRUE(s.cell);
}

}  // namespace
}  // namespace qv::transports
