#include "desktop/commands/local_path_offers.h"

#include <gtest/gtest.h>

namespace qv::desktop {
namespace {

using wires::PeerWifiLaneAdv;

PeerWifiLaneAdv disabled(std::optional<std::string> reason, std::optional<std::string> enable) {
  return PeerWifiLaneAdv{"disabled", std::move(reason), std::move(enable)};
}

TEST(LocalPathOffers, Answers) {
  wires::PeerWifiCapsAdv all_on;
  all_on.can_host_ap = all_on.can_join_ap = all_on.awdl = true;
  wires::PeerWifiCapsAdv host_and_awdl_off;
  host_and_awdl_off.can_join_ap = true;
  host_and_awdl_off.host_ap_lane = disabled("radio-off", "system-prompt");
  host_and_awdl_off.awdl_lane = disabled(std::nullopt, std::nullopt);
  wires::PeerWifiCapsAdv odd_texts;
  odd_texts.host_keeps_sta = true;
  odd_texts.host_ap_lane = disabled("sunspots", "carrier-pigeon");
  odd_texts.join_ap_lane = PeerWifiLaneAdv{"forming", "radio-off", "auto"};  // not disabled: left out

  struct Case {
    const char* name;
    std::optional<bool> mark;
    wires::PeerWifiCapsAdv caps;
    bool adjacent;
    std::uint8_t cost;
    std::string json;
  };
  const std::string wifi_two_needs =
      R"({"kind":"wifi-peer","role":null,"costs_station_link":true,"needs":[)"
      R"({"side":"this-device","lane":"host-ap","reason":"radio-off","enable":"system-prompt"},)"
      R"({"side":"this-device","lane":"awdl","reason":null,"enable":"unassisted"}],"cost":null})";
  const Case cases[] = {
      {"not adjacent, no mark", std::nullopt, host_and_awdl_off, false, 1,
       R"({"offers":[],"peer_adjacent":false,"blocked_locally":false})"},
      {"adjacent, every lane available", std::nullopt, all_on, true, 1,
       R"({"offers":[],"peer_adjacent":true,"blocked_locally":false})"},
      {"adjacent, two lanes off", std::nullopt, host_and_awdl_off, true, 1,
       R"({"offers":[)" + wifi_two_needs + R"(],"peer_adjacent":true,"blocked_locally":false})"},
      {"unknown texts", std::nullopt, odd_texts, true, 1,
       R"({"offers":[{"kind":"wifi-peer","role":null,"costs_station_link":false,"needs":[)"
       R"({"side":"this-device","lane":"host-ap","reason":null,"enable":"unassisted"}],"cost":null}],)"
       R"("peer_adjacent":true,"blocked_locally":false})"},
      {"mark without its flag", false, all_on, false, 0,
       R"({"offers":[],"peer_adjacent":false,"blocked_locally":true})"},
      {"mark with its flag after the wifi offer", true, host_and_awdl_off, true, 0,
       R"({"offers":[)" + wifi_two_needs +
           R"(,{"kind":"internet","role":null,"costs_station_link":false,"needs":[],"cost":"metered"}],)"
           R"("peer_adjacent":true,"blocked_locally":true})"},
      {"no cost provider", true, all_on, false, 2,
       R"({"offers":[{"kind":"internet","role":null,"costs_station_link":false,"needs":[],"cost":"unknown"}],)"
       R"("peer_adjacent":false,"blocked_locally":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PathOfferInputs in{c.mark, c.caps, [&] { return c.adjacent; }, c.cost};
    EXPECT_EQ(local_path_offers_json(in), c.json);
  }
}

}  // namespace
}  // namespace qv::desktop
