#include "core/transports/webrtc/establish.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/domain/crypto/hex.h"
#include "core/transports/webrtc/ice_trace.h"
#include "testing/fake_control_transport.h"
#include "testing/log_capture.h"
#include "testing/scripted_webrtc_peer.h"
#include "testing/stepped_clock.h"

namespace qv::transports::webrtc {
namespace establish_test {

namespace asio = boost::asio;
using qv::testing::FakeControlTransport;
using qv::testing::ScriptedPeer;

const ports::SessionId kSession = [] {
  ports::SessionId s;
  s.fill(0x5A);
  return s;
}();
const std::string kSessionText(32, 'a');  // not kSession's text: "5a5a..."

std::string session_text() { return crypto::hex_lower(kSession); }

IceCandidate candidate(std::string addr, std::string type = "host") {
  return IceCandidate{"candidate:1 1 UDP 2015363327 " + addr + " 50000 typ " + type, "0", 0, std::nullopt};
}

// One negotiation run on the test's io_context and stepped clock.
struct Side {
  std::optional<Result<EstablishedPeer>> result;
};

class Establish : public ::testing::Test {
 protected:
  WebrtcEnv env() {
    WebrtcEnv e;
    e.clock = &clock;
    e.build = peers.factory();
    e.console = [this](std::string_view l) { printed.emplace_back(l); };
    return e;
  }
  std::shared_ptr<Side> start(const WebrtcEnv& e, std::shared_ptr<ports::ControlTransport> line, WebrtcRole role,
                              bool relay_only = false) {
    auto side = std::make_shared<Side>();
    asio::co_spawn(ctx, webrtc_establish(e, {}, std::move(line), kSession, role, relay_only),
                   [side](std::exception_ptr ex, Result<EstablishedPeer> r) {
                     if (ex) std::rethrow_exception(ex);
                     side->result = std::move(r);
                   });
    ctx.poll();
    return side;
  }
  void step(std::uint64_t ms) {
    clock.advance(ms);
    ctx.restart();
    ctx.poll();
  }
  std::vector<wires::WebrtcIce> ice_lines(const FakeControlTransport& line) const {
    std::vector<wires::WebrtcIce> out;
    for (const auto& m : line.sent()) {
      if (auto* i = std::get_if<wires::WebrtcIce>(&m)) out.push_back(*i);
    }
    return out;
  }

  qv::testing::SteppedClock clock;
  qv::testing::ScriptedPeerFactory peers;
  std::vector<std::string> printed;
  WebrtcEnv env_ = env();
  // Last: pending coroutines go before what they use.
  asio::io_context ctx;
};

TEST_F(Establish, TwoPeersOpenTheChannelAndNoSdpCarriesACandidate) {
  auto [a, b] = qv::testing::fake_line_pair();
  auto offerer = start(env_, a, WebrtcRole::Offerer);
  auto answerer = start(env_, b, WebrtcRole::Answerer);
  step(0);
  ASSERT_TRUE(offerer->result && answerer->result);
  ASSERT_TRUE(*offerer->result) << offerer->result->error().text;
  ASSERT_TRUE(*answerer->result) << answerer->result->error().text;
  EXPECT_EQ((*offerer->result)->channel->label(), "quorvane-data");
  EXPECT_EQ((*answerer->result)->channel->label(), "quorvane-data");
  // The SDP sent both ways and every SDP applied lost its candidate lines.
  for (const auto& m : a->sent()) {
    if (auto* o = std::get_if<wires::WebrtcOffer>(&m)) EXPECT_EQ(o->sdp.find("candidate"), std::string::npos);
  }
  for (const auto& m : b->sent()) {
    if (auto* o = std::get_if<wires::WebrtcAnswer>(&m)) EXPECT_EQ(o->sdp.find("candidate"), std::string::npos);
  }
  for (const auto& p : peers.built) {
    ASSERT_EQ(p->remote_sdps.size(), 1u);
    EXPECT_EQ(p->remote_sdps[0].find("candidate"), std::string::npos);
  }
  // The channels carry messages.
  ASSERT_TRUE((*offerer->result)->channel->send(crypto::as_bytes(std::string_view("hi"))));
  auto got = (*answerer->result)->inbound->try_pop();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (crypto::Bytes{'h', 'i'}));
}

// A silent peer: the negotiation fails at the line's bound, not a step before.
class SilentPeer : public Establish, public ::testing::WithParamInterface<bool> {};

TEST_P(SilentPeer, FailsAtTheLinesBound) {
  const bool ble = GetParam();
  auto line = std::make_shared<FakeControlTransport>(qv::testing::FakeTransportFlags{.ble = ble});
  auto side = start(env_, line, WebrtcRole::Offerer);
  const std::uint64_t bound = ble ? 90'000 : 20'000;
  step(bound - 1);
  EXPECT_FALSE(side->result);
  step(1);
  ASSERT_TRUE(side->result);
  ASSERT_FALSE(*side->result);
  EXPECT_EQ(side->result->error().kind, ErrorKind::Transport);
  EXPECT_EQ(side->result->error().text,
            "no data path (webrtc): transport error: webrtc: negotiation did not complete before timeout");
  const std::string said = ble ? "[quorvane/webrtc] negotiation did NOT complete within 90s"
                               : "[quorvane/webrtc] negotiation did NOT complete within 20s";
  EXPECT_NE(std::find(printed.begin(), printed.end(), said), printed.end());
}

INSTANTIATE_TEST_SUITE_P(Lines, SilentPeer, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Ble" : "LanOrRelayed"; });

TEST_F(Establish, TheAnswererKeepsOnlyItsSessionsLinesAndSixtyFourEarlyCandidates) {
  auto line = std::make_shared<FakeControlTransport>();
  auto side = start(env_, line, WebrtcRole::Answerer);
  const std::string sid = session_text();
  line->push(wires::ControlMessage{wires::WebrtcIce{kSessionText, candidate("192.168.9.9")}});
  line->push(wires::ControlMessage{wires::WebrtcAnswer{sid, "v=0\r\n"}});  // an answer to an Answerer
  for (int i = 0; i < 65; ++i) {
    line->push(wires::ControlMessage{wires::WebrtcIce{sid, candidate("192.168.1." + std::to_string(i + 1))}});
  }
  line->push(wires::ControlMessage{wires::WebrtcOffer{kSessionText, "v=0\r\ns=other session\r\n"}});
  line->push(wires::ControlMessage{
      wires::WebrtcOffer{sid, "v=0\r\na=candidate:9 1 UDP 1 10.0.0.9 9 typ host\r\na=end-of-candidates\r\n"}});
  step(0);
  ASSERT_EQ(peers.built.size(), 1u);
  const auto& pc = *peers.built[0];
  ASSERT_EQ(pc.remote_sdps, (std::vector<std::string>{"v=0\r\n"}));
  ASSERT_EQ(pc.added.size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(candidate_field(pc.added[i].candidate, 4), "192.168.1." + std::to_string(i + 1));
  // The answer went out; nothing else of the line was answered.
  ASSERT_EQ(line->sent().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<wires::WebrtcAnswer>(line->sent()[0]));
}

TEST_F(Establish, TheAnswererSignalsAtMostEightCandidatesSixOfThemIpv4Hosts) {
  auto line = std::make_shared<FakeControlTransport>();
  auto side = start(env_, line, WebrtcRole::Answerer);
  auto& pc = *peers.built.at(0);
  // Before the answer every candidate waits at the gate.
  pc.gather(candidate("192.168.1.1"));
  step(0);
  EXPECT_TRUE(ice_lines(*line).empty());
  line->push(wires::ControlMessage{wires::WebrtcOffer{session_text(), "v=0\r\n"}});
  step(0);
  for (const char* refused : {"2001:db8::1", "name.local", "169.254.0.1"}) pc.gather(candidate(refused));
  pc.gather(candidate("198.51.100.1", "relay"));
  pc.gather(candidate("198.51.100.2", "prflx"));
  for (int i = 2; i <= 7; ++i) pc.gather(candidate("192.168.1." + std::to_string(i)));  // the 7th host is refused
  for (int i = 1; i <= 4; ++i) pc.gather(candidate("203.0.113." + std::to_string(i), "srflx"));  // the 9th refused
  step(0);
  std::vector<std::string> sent;
  for (const auto& l : ice_lines(*line)) sent.emplace_back(candidate_field(l.candidate.candidate, 4));
  EXPECT_EQ(sent, (std::vector<std::string>{"192.168.1.1", "192.168.1.2", "192.168.1.3", "192.168.1.4",
                                            "192.168.1.5", "192.168.1.6", "203.0.113.1", "203.0.113.2"}));
}

TEST_F(Establish, RelayOnlyPrunesRemoteCandidatesOutsideTheGlobalScope) {
  auto line = std::make_shared<FakeControlTransport>();
  auto side = start(env_, line, WebrtcRole::Answerer, /*relay_only=*/true);
  // The Answerer's own connection still gathers every type.
  EXPECT_FALSE(peers.built.at(0)->relay_only);
  line->push(wires::ControlMessage{wires::WebrtcOffer{session_text(), "v=0\r\n"}});
  for (const char* a : {"10.1.1.1", "198.51.100.9", "host.local", "fe80::2"}) {
    line->push(wires::ControlMessage{wires::WebrtcIce{session_text(), candidate(a)}});
  }
  step(0);
  std::vector<std::string> added;
  for (const auto& c : peers.built[0]->added) added.emplace_back(candidate_field(c.candidate, 4));
  EXPECT_EQ(added, (std::vector<std::string>{"198.51.100.9", "host.local"}));
}

TEST_F(Establish, AnotherLabelNeverOpens) {
  auto line = std::make_shared<FakeControlTransport>();
  auto side = start(env_, line, WebrtcRole::Answerer);
  line->push(wires::ControlMessage{wires::WebrtcOffer{session_text(), "v=0\r\n"}});
  step(0);
  peers.built.at(0)->announce("other-label");
  step(19'999);
  EXPECT_FALSE(side->result);
  step(1);
  ASSERT_TRUE(side->result);
  ASSERT_FALSE(*side->result);
  EXPECT_EQ(side->result->error().text,
            "no data path (webrtc): transport error: webrtc: data channel did not open before timeout");
}

TEST_F(Establish, IceFailureEndsTheWait) {
  auto line = std::make_shared<FakeControlTransport>();
  auto side = start(env_, line, WebrtcRole::Offerer);
  peers.built.at(0)->ice(IceConnState::Failed);
  step(0);
  ASSERT_TRUE(side->result);
  ASSERT_FALSE(*side->result);
  EXPECT_EQ(side->result->error().text,
            "no data path (webrtc): transport error: webrtc: ice failed before the data channel opened");
}

TEST_F(Establish, RelayOnlyWithoutTurnBuildsNothing) {
  auto line = std::make_shared<FakeControlTransport>();
  auto side = start(env_, line, WebrtcRole::Offerer, /*relay_only=*/true);
  ASSERT_TRUE(side->result);
  ASSERT_FALSE(*side->result);
  EXPECT_EQ(side->result->error().text,
            "no data path (webrtc): transport error: relay-only ICE but no usable TURN server configured (it has no "
            "relay to use)");
  EXPECT_TRUE(peers.built.empty());
  EXPECT_TRUE(line->sent().empty());
}

TEST_F(Establish, AHangingCloseIsAbandonedAtItsBound) {
  qv::testing::LogCapture logs;
  auto pc = std::make_shared<ScriptedPeer>(std::vector<IceServer>{}, false);
  pc->hang_close = true;
  bool done = false;
  asio::co_spawn(ctx, close_peer_connection(env_, pc, nullptr), [&](std::exception_ptr) { done = true; });
  ctx.poll();
  ASSERT_TRUE(clock.wait_for_sleeper(clock.mono_ms() + 5'000));
  step(4'999);
  EXPECT_FALSE(done);
  step(1);
  EXPECT_TRUE(done);
  EXPECT_EQ(logs.count("post_accept: pc close timed out — peer connection abandoned (control untouched)"), 1u);
  EXPECT_EQ(printed.back(),
            "[quorvane/webrtc] pc.close() did not return within 5s — abandoning the peer connection (upstream "
            "ice-agent close deadlock)");
  pc->release_close();
}

}  // namespace establish_test
}  // namespace qv::transports::webrtc
