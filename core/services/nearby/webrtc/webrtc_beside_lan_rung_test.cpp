#include "core/services/nearby/webrtc/webrtc_beside_lan_rung.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/services/nearby/mirror/control_mirror.h"
#include "core/services/sessions/guidance/guidance_registry.h"
#include "core/services/sessions/sender/send_test_support_internal.h"
#include "testing/run_awaitable.h"
#include "testing/stepped_clock.h"

namespace qv::nearby {
namespace {

using sessions::send_test::FakeReceiver;
using sessions::send_test::FakeRung;
using sessions::send_test::PathScript;
using sessions::send_test::PeerLine;

// One LAN send mid-file: its control mirror over the LAN line (and, when
// asked, the Bluetooth standby), the LAN rung and the WebRTC rung beside it
// as the nearby host adds it, each rung counting its own opens.
struct BesideRig {
  explicit BesideRig(bool ble_standby) {
    fid = sessions::send_test::give_two_block_file(*receiver);
    session.session_id = receiver->session_id;
    session.session_id_text = crypto::hex_lower(receiver->session_id);
    session.wait_clock = &clock;
    mirror->admit(WireKind::Lan, std::make_shared<PeerLine>(receiver));
    if (ble_standby) mirror->admit(WireKind::Ble, std::make_shared<PeerLine>(receiver));
    session.control = mirror;
    auto webrtc = std::make_shared<FakeRung>(ports::RungClass::ServerP2p, receiver, webrtc_script);
    sup.add_rung(std::make_shared<FakeRung>(ports::RungClass::LanDirect, receiver, lan_script, false));
    sup.add_rung(webrtc_rung_beside_lan(webrtc, mirror));
    sup.set_data_class(sessions::kDataClassLanDirect);
  }
  // The heal walk as the send runs it: the result's text, or "healed on {class}".
  std::string heal() {
    // Polled, not run: the mirror keeps a read pending on each live wire.
    std::optional<sessions::SessionResult<sessions::AdoptedStream>> healed;
    qv::testing::spawn_awaitable(ctx, sup.supervise_data_rungs(session, fid), healed);
    for (int i = 0; i < 100 && !healed; ++i) {
      ctx.restart();
      ctx.poll();
    }
    if (!healed) return "never ended";
    if (!*healed) return format_session_error(healed->error());
    return "healed on " + std::to_string(sup.current_data_class());
  }

  qv::testing::SteppedClock clock;
  boost::asio::io_context ctx;
  std::shared_ptr<FakeReceiver> receiver = std::make_shared<FakeReceiver>();
  std::shared_ptr<PathScript> lan_script = std::make_shared<PathScript>();
  std::shared_ptr<PathScript> webrtc_script = std::make_shared<PathScript>();
  std::shared_ptr<ControlMirror> mirror = std::make_shared<ControlMirror>(clock, MirrorBounds{});
  sessions::SenderSession session;
  sessions::GuidanceRegistry guidance;
  sessions::DataSupervisor sup{{}, std::chrono::milliseconds(30'000), &guidance};
  std::string fid;
};

// A LAN data path dies mid-file. When its control line lives the heal
// negotiates the data channel on it; when the cut took the control line too
// (the Bluetooth standby carries it now) nothing is negotiated, and once the
// cable is back the LAN line returns to the mirror and the send goes on over
// the LAN, never having tried the channel.
TEST(WebrtcBesideLan, AFullLanCutHealsOnTheLanWhenItReturnsAndOnlyADataCutTakesTheChannel) {
  struct Case {
    const char* name;
    bool ble_standby;
    std::string first_heal;
    std::size_t channel_opens;
  };
  const Case cases[] = {
      {"the LAN data path alone died: its control line lives", false, "healed on 2", 1},
      {"the whole LAN went: Bluetooth carries the control line", true, "no live data rung to open", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BesideRig rig(c.ble_standby);
    // What the send does when its LAN stream stalls.
    rig.mirror->note_lan_data_path_lost(ports::LanDataLoss::Stalled);
    EXPECT_EQ(rig.heal(), c.first_heal);
    EXPECT_EQ(rig.lan_script->opens, 1u);
    EXPECT_EQ(rig.webrtc_script->opens, c.channel_opens);
    if (c.channel_opens) continue;
    // The cable back: the LAN watcher admits a fresh LAN line and brings
    // the LAN rung back; the held send's next walk takes it.
    EXPECT_TRUE(rig.mirror->admit(WireKind::Lan, std::make_shared<PeerLine>(rig.receiver)));
    rig.sup.add_rung(std::make_shared<FakeRung>(ports::RungClass::LanDirect, rig.receiver, rig.lan_script));
    EXPECT_EQ(rig.heal(), "healed on 0");
    EXPECT_EQ(rig.webrtc_script->opens, 0u);
  }
}

TEST(WebrtcBesideLan, OnlyAWireOtherThanBluetoothCountsAsReachingThePeerOverIp) {
  struct Case {
    const char* name;
    std::vector<std::pair<WireKind, bool>> wires;  // kind, alive
    bool over_ip;
  };
  const Case cases[] = {
      {"a live LAN line", {{WireKind::Lan, true}, {WireKind::Ble, true}}, true},
      {"the relay beside a dead LAN line", {{WireKind::Lan, false}, {WireKind::ServerSignal, true}}, true},
      {"a direct Wi-Fi lane", {{WireKind::PeerWifi, true}}, true},
      {"Bluetooth alone", {{WireKind::Lan, false}, {WireKind::Ble, true}}, false},
      {"no live wire", {{WireKind::Lan, false}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::SteppedClock clock;
    ControlMirror mirror(clock, MirrorBounds{});
    for (const auto& [kind, alive] : c.wires) {
      ASSERT_TRUE(mirror.admit(kind, std::make_shared<qv::testing::FakeControlTransport>()));
      if (!alive) mirror.mark_dead(mirror.wire_count() - 1, "cut");
    }
    EXPECT_EQ(control_reaches_peer_over_ip(mirror), c.over_ip);
  }
  qv::testing::FakeTransportFlags ble;
  ble.ble = true;
  EXPECT_FALSE(control_reaches_peer_over_ip(qv::testing::FakeControlTransport(ble)));
  EXPECT_TRUE(control_reaches_peer_over_ip(qv::testing::FakeControlTransport()));
}

}  // namespace
}  // namespace qv::nearby
