/*
 * Runs the re-arm over three real mirrors on fake transports, one per outcome: lane admitted, lane
 * refused, lane not opened. The opener records the sessions it is asked for, and the log capture
 * counts the lines.
 */
#include "core/services/nearby/mirror/ble_standby.h"

#include <gtest/gtest.h>

#include "testing/fake_control_transport.h"
#include "testing/log_capture.h"

namespace qv::nearby {
namespace detail_ble_standby_test {

std::shared_ptr<ports::ControlTransport> line(bool ble) {
  return std::make_shared<testing::FakeControlTransport>(testing::FakeTransportFlags{.ble = ble});
}

TEST(RearmBleStandbyControl, EveryLiveMirrorWhoseLaneOpensGetsItAsItsBleWire) {
  // A LAN-only mirror, a full one, and one whose lane does not open.
  auto lan_only = std::make_shared<ControlMirror>(line(false), WireKind::Lan);
  auto full = std::make_shared<ControlMirror>(line(false), WireKind::Lan);
  // The first Lan wire is active and alive, so this one is added beside it instead of replacing
  // it. With the two below the mirror holds four wires, none of them Ble, so a Ble lane finds
  // nothing to replace and no room.
  full->admit(WireKind::Lan, line(false));
  full->admit(WireKind::ServerSignal, line(false));
  full->admit(WireKind::PeerWifi, line(false));
  auto no_lane = std::make_shared<ControlMirror>(line(false), WireKind::Lan);
  const MirrorSessionId s1{1}, s2{2}, s3{3};
  std::vector<MirrorSessionId> asked;
  const SessionLaneOpener open = [&](std::string_view peer, const MirrorSessionId& sid) {
    EXPECT_EQ(peer, "peer-device");
    asked.push_back(sid);
    return sid == s3 ? nullptr : line(true);
  };
  testing::LogCapture logs;
  const std::size_t n = rearm_ble_standby_control("peer-device", "conn-1", {{s1, lan_only}, {s2, full}, {s3, no_lane}},
                                                  open);
  EXPECT_EQ(n, 1u);
  // The full mirror is asked for too, since its lack of room shows only in admit.
  EXPECT_EQ(asked, (std::vector<MirrorSessionId>{s1, s2, s3}));
  ASSERT_EQ(lan_only->wire_count(), 2u);
  EXPECT_EQ(lan_only->wires()[1].kind, WireKind::Ble);
  EXPECT_EQ(full->wire_count(), 4u);
  EXPECT_EQ(no_lane->wire_count(), 1u);
  // One line per mirror a lane opened for, the refused one included.
  EXPECT_EQ(logs.count("BLE re-armed as standby control on a live session mirror"), 2u);
}

}  // namespace detail_ble_standby_test
}  // namespace qv::nearby
