/*
 * Checks the advert against a registry and radio table local to each test, so the process-wide
 * ones stay untouched. One test registers no adapter and expects nothing advertised; the other
 * registers a fake with fixed lanes, records a different join state in the registry and reads the
 * words back from the advert.
 */
#include "core/services/peer_wifi/state/local_caps.h"

#include <gtest/gtest.h>

#include "core/domain/sm/radio_avail_table.h"
#include "core/platform/peer_wifi/peer_wifi_lanes.h"
#include "core/platform/peer_wifi/peer_wifi_registry.h"

namespace qv::peer_wifi {
namespace detail_local_caps_test {

using platform::PlatformLaneState;
using Reason = PlatformLaneState::Reason;
using Enable = PlatformLaneState::Enable;

// An adapter that can do everything and reports the lanes it is given.
class LaneAdapter final : public platform::PeerWifiPlatform {
 public:
  explicit LaneAdapter(platform::PlatformLaneStates lanes) : lanes_(lanes) {}
  void set_link_sink(std::shared_ptr<platform::PeerWifiAdapterSink>) override {}
  std::optional<platform::PeerWifiCaps> caps() const override {
    platform::PeerWifiCaps c;
    c.can_host_ap = c.can_join_ap = c.awdl = true;
    return c;
  }
  platform::PlatformLaneStates lane_states() const override { return lanes_; }

 private:
  platform::PlatformLaneStates lanes_;
};

TEST(LocalPeerWifiCaps, NoAdapterIsIncapableOnEveryLane) {
  platform::PeerWifiRegistry registry;
  sm::RadioAvailTable radios;
  const auto adv = local_peer_wifi_caps(registry, radios);
  EXPECT_FALSE(adv.can_host_ap || adv.can_join_ap || adv.join_needs_prompt || adv.host_keeps_sta || adv.join_keeps_sta ||
               adv.awdl);
  // For these four, presence is what is tested: a flag present but false would fail here too.
  EXPECT_FALSE(adv.hosts_dhcp || adv.can_join_static_addressing || adv.link_local || adv.native_group);
  EXPECT_FALSE(adv.host_ap_lane || adv.join_ap_lane || adv.awdl_lane || adv.awdl_token);
  // An absent advert entry could also mean a ready lane, so the states themselves are compared.
  for (const auto& lane : platform::peer_wifi_lane_states(registry, radios))
    EXPECT_EQ(lane, PlatformLaneState::unavailable());
}

TEST(LocalPeerWifiCaps, DisabledLanesGetAnEntryAndTheRecordedJoinStateWins) {
  platform::PeerWifiRegistry registry;
  sm::RadioAvailTable radios;
  // The states stand in the order host, join, awdl; the adapter calls its join lane ready.
  registry.set_adapter(std::make_shared<LaneAdapter>(platform::PlatformLaneStates{
      PlatformLaneState::disabled(Reason::PermissionMissing, Enable::SystemPrompt), PlatformLaneState::ready(),
      PlatformLaneState::disabled(Reason::RadioOff, Enable::Auto)}));
  // Contradicts the adapter's ready join lane. If the adapter's word won, join_ap_lane would be
  // none and the loop's first assertion would fail.
  registry.with([](platform::PeerWifiRegistryState& r) {
    r.join_lane_cache = PlatformLaneState::disabled(Reason::PermissionMissing, Enable::DeepLink);
  });
  const auto adv = local_peer_wifi_caps(registry, radios);
  EXPECT_TRUE(adv.can_host_ap && adv.can_join_ap && adv.awdl);
  struct Want {
    const std::optional<wires::PeerWifiLaneAdv>& lane;
    const char *reason, *enable;
  };
  for (const auto& [lane, reason, enable] : {Want{adv.host_ap_lane, "permission-missing", "system-prompt"},
                                             Want{adv.join_ap_lane, "permission-missing", "deep-link"},
                                             Want{adv.awdl_lane, "radio-off", "auto"}}) {
    ASSERT_TRUE(lane);
    EXPECT_EQ(lane->state, "disabled");
    EXPECT_EQ(lane->reason, reason);
    EXPECT_EQ(lane->enable, enable);
  }
  // The awdl flag is set, yet no token appears: awdl_electable and local_peer_wifi_caps_adv are
  // what add one.
  EXPECT_FALSE(adv.awdl_token);
}

}  // namespace detail_local_caps_test
}  // namespace qv::peer_wifi
