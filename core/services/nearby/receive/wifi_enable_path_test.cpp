/*
 * Runs one table of adverts through peer_wifi_lanes_from_caps and compares the whole result, mode
 * and reason together. Each case changes just the lanes it is about, and its name is traced so
 * that a failure tells which row broke.
 */
#include "core/services/nearby/receive/wifi_enable_path.h"

#include <gtest/gtest.h>

namespace qv::nearby {
namespace detail_wifi_enable_path_test {

wires::PeerWifiLaneAdv disabled(std::optional<std::string> reason, std::optional<std::string> enable) {
  wires::PeerWifiLaneAdv a;
  a.state = "disabled";
  a.reason = std::move(reason);
  a.enable = std::move(enable);
  return a;
}

TEST(WifiEnablePath, TheEasiestDisabledLaneWins) {
  struct Case {
    const char* name;
    wires::PeerWifiCapsAdv caps;
    std::optional<WifiEnablePath> path;
  };
  std::vector<Case> cases;
  {
    wires::PeerWifiCapsAdv c;
    c.host_ap_lane = disabled("radio-off", "deep-link");
    c.awdl_lane = disabled("permission-missing", "auto");
    cases.push_back({"a later lane with an easier mode", c, WifiEnablePath{0, "permission-missing"}});
  }
  {
    wires::PeerWifiCapsAdv c;
    // An unknown enable word still leaves a candidate, at mode 3, while an unknown reason is
    // dropped to none.
    c.join_ap_lane = disabled("bogus", "banana");
    cases.push_back({"unknown words", c, WifiEnablePath{3, std::nullopt}});
  }
  {
    wires::PeerWifiCapsAdv c;
    c.host_ap_lane = disabled("radio-off", "system-prompt");
    // The reasons differ on purpose: with both modes at 1, only the reason shows which lane was
    // kept.
    c.join_ap_lane = disabled("permission-missing", "system-prompt");
    cases.push_back({"a tie goes to the later lane", c, WifiEnablePath{1, "permission-missing"}});
  }
  {
    wires::PeerWifiCapsAdv c;
    // The flag outweighs the lane's own "disabled" state, so even an auto lane yields no path.
    c.can_host_ap = true;
    c.host_ap_lane = disabled("radio-off", "auto");
    cases.push_back({"a lane its flag offers is not disabled", c, std::nullopt});
  }
  cases.push_back({"no lane adverts", wires::PeerWifiCapsAdv{}, std::nullopt});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(peer_wifi_lanes_from_caps(c.caps), c.path);
  }
}

}  // namespace detail_wifi_enable_path_test
}  // namespace qv::nearby
