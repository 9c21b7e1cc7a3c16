// The sender's side of a direct Wi-Fi formation against a peer running the
// link service, in one process: in-memory platforms, a sealed in-memory
// anchor, groups on 127.0.78.x, a scripted probe.
#include "core/services/sessions/guidance/service/direct_wifi.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "testing/fake_control_transport.h"
#include "testing/peer_wifi_sim/wifi_pair_fixture.h"
#include "testing/run_awaitable.h"

namespace qv::sessions::guidance {
namespace {

using testing::WifiPair;

// The handshake always succeeds, so whether a probe is confirmed depends on the dial alone.
boost::asio::awaitable<Status> probe_ok() { co_return Status{}; }

// Device a is the sender under test and device b the peer. The probe callback captures `this`, so
// a rig must not be moved or copied. `io` is declared last and so destroyed first, which ends
// leftover coroutines while the state they refer to still exists.
struct SenderRig {
  explicit SenderRig(WifiPair& p) : pair(p) {
    probe.clock = &pair.clock;
    probe.dial = [this](ports::SocketEndpoint ep) -> boost::asio::awaitable<Result<nearby::ProbeConnection>> {
      // Recorded before the outcome is decided, so refused dials are listed too.
      dialled.push_back(nearby::candidate_addr_text(ep));
      // Only the IP is compared: when it matches, the first address tried already answers and the
      // data port is never dialled.
      if (ep.address().to_string() != answering_ip) co_return fail(ErrorKind::Transport, "connection refused");
      co_return std::make_shared<testing::FakeControlTransport>();
    };
    probe.handshake = [](ports::ControlTransport&) { return probe_ok(); };
  }
  // The request points at the rig's own `probe`, so it must not outlive the rig.
  DirectWifiRequest request() {
    DirectWifiRequest r;
    r.transfer_id = std::string(32, '5');
    r.pair = WifiPairContext{pair.a.device_id, pair.b.device_id, nullptr, 0, pair.a.env};
    r.local_caps = pair.a.advert();
    r.peer_caps = pair.b.advert();
    r.session_id = pair.session_id;
    r.control = pair.anchor_a;
    r.control_wire = std::make_shared<testing::FakeControlTransport>();
    r.anchor_kind = nearby::WireKind::ServerSignal;
    r.probe = &probe;
    return r;
  }
  // Runs the sender's two steps and the peer's link service together.
  Result<PeerWifiOutcome> run(DirectWifiRequest r) {
    std::optional<Result<PeerWifiOutcome>> sent;
    // A named closure, because the coroutine reads its captures through it: the closure has to
    // live until drive has returned.
    auto sender = [&]() -> boost::asio::awaitable<Result<PeerWifiOutcome>> {
      DirectWifiFormation f;
      if (co_await direct_wifi_consent(r, f) == DirectWifiConsent::Refused) co_return fail(ErrorKind::Transport, "refused");
      co_return co_await run_direct_wifi(r, f, carry, registry);
    };
    testing::spawn_awaitable(io, sender(), sent);
    testing::spawn_awaitable(io, testing::serve_peer_wifi_after_caps(pair.context_b()), peer);
    // Both sides share one context because each waits for messages from the other. The run is
    // complete only when both have a result.
    pair.drive(io, [&] { return sent && peer; });
    EXPECT_TRUE(sent.has_value());
    return sent ? std::move(*sent) : fail(ErrorKind::Internal, "did not end");
  }
  WifiPair& pair;
  nearby::ProbeContext probe;
  // The joiner's address in these groups; the host is 127.0.78.1. A test in which the sender joins
  // therefore changes it.
  std::string answering_ip = "127.0.78.2";
  std::vector<std::string> dialled;
  GuidanceRegistry registry;
  SharedPickCarry carry = new_pick_carry();
  std::optional<peer_wifi::WifiResult<peer_wifi::HeldGroup>> peer;
  boost::asio::io_context io;
};

TEST(DirectWifiFromThePick, HostingSenderConfirmsTheJoinerAndMirrorsTheControlLine) {
  WifiPair pair;
  SenderRig rig(pair);
  auto out = rig.run(rig.request());
  ASSERT_TRUE(out) << out.error().text;
  ASSERT_TRUE(rig.peer && *rig.peer) << (rig.peer && !*rig.peer ? rig.peer->error().text() : "");
  EXPECT_EQ(nearby::candidate_addr_text(out->link.peer_addr), "127.0.78.2:53318");
  EXPECT_EQ(out->mirror->wire_count(), 2u);
  // Index 1, because the mirror was created with the control wire and the group's connection was
  // admitted after it.
  EXPECT_EQ(out->mirror->wires()[1].kind, nearby::WireKind::PeerWifi);
  ASSERT_TRUE(out->link.hold);
  EXPECT_EQ(out->link.hold->role(), sm::PeerWifiLane::Host);
}

TEST(DirectWifiFromThePick, JoiningSenderAnnouncesItsAddressAndProbesTheHost) {
  platform::PeerWifiCaps join_only = testing::host_and_join_caps();
  // With hosting taken away from the sender, the election can only make it the joiner.
  join_only.can_host_ap = false;
  WifiPair pair(join_only, testing::host_and_join_caps());
  SenderRig rig(pair);
  rig.answering_ip = "127.0.78.1";
  auto out = rig.run(rig.request());
  ASSERT_TRUE(out) << out.error().text;
  ASSERT_TRUE(rig.peer && *rig.peer) << "the hosting receiver must learn the sender's address";
  EXPECT_EQ(nearby::candidate_addr_text(out->link.peer_addr), "127.0.78.1:53318");
  // The receiver hosts here and can know this address only from the sender's announcement.
  EXPECT_EQ((**rig.peer)->link().peer_ip, "127.0.78.2");
}

TEST(DirectWifiFromThePick, RefusalsUpdateTheCarry) {
  {
    // Neither side can host or join, so the formation check fails inside the consent step. That
    // step still returns normally, and the reason comes out of run_direct_wifi. No peer service is
    // needed, as nothing waits for a reply.
    WifiPair pair(platform::PeerWifiCaps{}, platform::PeerWifiCaps{});
    SenderRig rig(pair);
    DirectWifiFormation f;
    auto r = rig.request();
    // The closure is a temporary, but it lives to the end of this full expression and so through
    // the whole run.
    auto out = testing::run_awaitable(rig.io, [&]() -> boost::asio::awaitable<Result<PeerWifiOutcome>> {
      co_await direct_wifi_consent(r, f);
      co_return co_await run_direct_wifi(r, f, rig.carry, rig.registry);
    }());
    ASSERT_TRUE(out && !*out);
    EXPECT_EQ(out->error().text,
              "direct wi-fi link not formed: no direct Wi-Fi link is possible with device bbbbbbbb (capabilities)");
    EXPECT_EQ(rig.carry->with([](const PickCarry& c) { return c.dropped_lanes; }), LaneList{GuidedLane::PeerWifi})
        << "the re-dial ranks no peer-wifi";
  }
  {
    WifiPair pair;
    SenderRig rig(pair);
    // No dialled IP can equal this text, so the group forms and then every probe is refused.
    rig.answering_ip = "nobody";
    auto out = rig.run(rig.request());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text,
              "direct wi-fi link not formed: peer wi-fi handshake (group subnet): the sending half returned no confirmed path");
    // The announced port comes first, then the same IP with the data port.
    EXPECT_EQ(rig.dialled, (std::vector<std::string>{"127.0.78.2:53318", "127.0.78.2:53317"}));
    EXPECT_EQ(pair.a.platform->calls().leaves, 1u) << "the unconfirmed group is released";
  }
  {
    // The sender hosts and is stopped at sending the credentials, before any joiner could appear.
    WifiPair pair(testing::host_and_join_caps(), testing::host_and_join_caps(), /*sealed=*/false);
    SenderRig rig(pair);
    auto out = rig.run(rig.request());
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text,
              "direct wi-fi link not formed: peer wi-fi handshake (send credentials): the control anchor is not sealed; "
              "the group key is not sent");
  }
}

}  // namespace
}  // namespace qv::sessions::guidance
