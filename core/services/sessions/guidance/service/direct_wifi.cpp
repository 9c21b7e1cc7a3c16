#include "core/services/sessions/guidance/service/direct_wifi.h"

#include <algorithm>
#include <utility>

#include "core/obs/log.h"

namespace qv::sessions::guidance {
namespace detail_direct_wifi {

// The carry after a failed formation: the chosen lane is kept unless it was
// peer-wifi itself, a granted consent stays granted, and peer-wifi is dropped.
void carry_failed_lane(PickCarry& carry, std::optional<GuidedLane> chosen, bool granted) {
  carry.kept_lane = chosen == GuidedLane::PeerWifi ? std::nullopt : chosen;
  carry.consent_internet = carry.consent_internet || granted;
  if (std::find(carry.dropped_lanes.begin(), carry.dropped_lanes.end(), GuidedLane::PeerWifi) ==
      carry.dropped_lanes.end()) {
    carry.dropped_lanes.push_back(GuidedLane::PeerWifi);
  }
}

}  // namespace detail_direct_wifi

boost::asio::awaitable<DirectWifiConsent> direct_wifi_consent(std::string, std::optional<WifiPairContext>) {
  co_return DirectWifiConsent::Granted;
}

boost::asio::awaitable<Result<PeerWifiOutcome>> run_direct_wifi(std::string transfer_id,
                                                                std::optional<WifiPairContext> pair,
                                                                SharedPickCarry carry, GuidanceRegistry& registry) {
  const std::string device = pair ? pair->peer_device_id.substr(0, 8) : std::string("unknown");
  QvError error{ErrorKind::Transport, "no direct Wi-Fi link is possible with device " + device + " (capabilities)"};
  // The entry is read before the carry lock is taken: never both at once.
  auto view = registry.negotiation_view(transfer_id);
  const std::optional<GuidedLane> chosen = view ? view->chosen_lane : std::nullopt;
  const bool granted = view && view->internet_consent == InternetConsent::Granted;
  PickCarry after;
  if (carry) {
    after = carry->with([&](PickCarry& c) {
      detail_direct_wifi::carry_failed_lane(c, chosen, granted);
      return c;
    });
  } else {
    detail_direct_wifi::carry_failed_lane(after, chosen, granted);
  }
  log::info("qv::svc::sessions", "a lane failed in this send — the re-dial keeps the answers and drops the lane",
            {{"session", transfer_id.substr(0, 8)},
             {"lane", "peer-wifi"},
             {"kept", after.kept_lane ? guided_lane_text(*after.kept_lane) : std::string_view("none")},
             {"consent_internet", after.consent_internet}});
  error.text = "direct wi-fi link not formed: " + error.text;
  co_return std::unexpected(std::move(error));
}

}  // namespace qv::sessions::guidance
