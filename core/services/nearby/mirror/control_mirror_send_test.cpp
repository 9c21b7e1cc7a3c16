// The mirror's send side: retries across wires and the wait for the last relay.
#include "core/services/nearby/mirror/control_mirror_test_support_internal.h"

#include <optional>
#include <string>
#include <vector>

namespace qv::nearby {
namespace detail_control_mirror_test {

TEST_F(ControlMirrorTest, AFailedSendIsRetriedOncePerLiveWireWithTheSameLine) {
  using S = ScriptedWire::Send;
  struct Case {
    const char* name;
    std::vector<S> lan, wifi, ble;
    std::optional<std::string> error;  // none: delivered over BLE
  };
  const std::vector<Case> cases = {
      {"the last wire carries it", {S::Fail}, {S::Fail}, {S::Ok}, std::nullopt},
      {"every wire fails", {S::Fail}, {S::Fail}, {S::Fail}, "wire write failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wires_.clear();
    auto m = mirror({WireKind::Ble, WireKind::PeerWifi, WireKind::Lan});
    wires_[2]->script(c.lan);
    wires_[1]->script(c.wifi);
    wires_[0]->script(c.ble);
    const Status r = send_now(*m, "same");
    EXPECT_EQ(r.has_value(), !c.error);
    if (c.error) EXPECT_EQ(r.error().text, *c.error);
    for (const auto& w : wires_) {
      ASSERT_EQ(w->attempts.size(), 1u);
      EXPECT_EQ(text_of(w->attempts[0]), "same");
    }
  }
}

// The relay refuses a line while this side's own signalling registers
// again. As the last way to the peer the line waits for it up to the
// peer-offline bound from the first refusal, then ends with the refusal;
// beside another alive wire it goes there at once.
TEST_F(ControlMirrorTest, ALineOnTheLastRelayWaitsForThisSidesSignallingToRegisterAgainWithinTheBound) {
  using S = ScriptedWire::Send;
  const std::uint64_t bound = static_cast<std::uint64_t>(MirrorBounds{}.peer_offline.count());
  const struct {
    const char* name;
    std::vector<WireKind> kinds;  // the relay first
    std::size_t refusals;
    bool delivered;
    bool relay_alive_after;
  } cases[] = {
      {"registered again inside the bound", {WireKind::ServerSignal}, 10, true, true},
      {"still refused at the bound", {WireKind::ServerSignal}, 1'000, false, false},
      {"another wire takes it at once", {WireKind::ServerSignal, WireKind::Ble}, 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wires_.clear();
    auto m = mirror(c.kinds);  // the relay outranks BLE: it is chosen first
    wires_[0]->script(std::vector<S>(c.refusals, S::NotConnected));
    const std::uint64_t began = clock.mono_ms();
    std::optional<Status> sent;
    testing::spawn_awaitable(io, m->send(line("waits")), sent);
    poll();
    while (!sent && clock.mono_ms() - began <= bound + 1'000) step(250);
    ASSERT_TRUE(sent.has_value());
    EXPECT_EQ(sent->has_value(), c.delivered);
    if (!c.delivered) {
      EXPECT_EQ(sent->error().text, "signal: not connected");
      EXPECT_GE(clock.mono_ms() - began, bound);
    }
    EXPECT_EQ(m->wires()[0].alive, c.relay_alive_after);
  }
}

}  // namespace detail_control_mirror_test
}  // namespace qv::nearby
