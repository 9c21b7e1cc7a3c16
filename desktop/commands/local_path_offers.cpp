#include "desktop/commands/local_path_offers.h"

#include <array>
#include <nlohmann/json.hpp>

namespace qv::desktop {
namespace local_path_offers_detail {

using ordered = nlohmann::ordered_json;

std::string_view cost_text(std::uint8_t c) {
  switch (c) {
    case 0: return "metered";
    case 1: return "unmetered";
    case 3: return "offline";
    default: return "unknown";
  }
}

ordered opt_text(const std::optional<std::string>& s) { return s ? ordered(*s) : ordered(nullptr); }

}  // namespace local_path_offers_detail

std::string local_path_offers_json(const PathOfferInputs& in) {
  using local_path_offers_detail::ordered;
  ordered offers = ordered::array();
  const auto& c = in.caps;
  const bool adjacent_first = in.peer_link && in.peer_link();
  if (adjacent_first) {
    struct Lane {
      const char* name;
      bool available;
      const std::optional<wires::PeerWifiLaneAdv>& adv;
      bool keeps_station;
    };
    const std::array<Lane, 3> lanes{{{"host-ap", c.can_host_ap, c.host_ap_lane, c.host_keeps_sta},
                                     {"join-ap", c.can_join_ap, c.join_ap_lane, c.join_keeps_sta},
                                     {"awdl", c.awdl, c.awdl_lane, true}}};
    ordered needs = ordered::array();
    bool costs_station = false;
    for (const auto& lane : lanes) {
      if (lane.available || !lane.adv || lane.adv->state != "disabled") continue;
      std::optional<std::string> reason = lane.adv->reason;
      if (reason != "radio-off" && reason != "permission-missing") reason.reset();
      std::string enable = lane.adv->enable.value_or("unassisted");
      if (enable != "auto" && enable != "system-prompt" && enable != "deep-link") enable = "unassisted";
      ordered need = ordered::object();
      need["side"] = "this-device";
      need["lane"] = lane.name;
      need["reason"] = local_path_offers_detail::opt_text(reason);
      need["enable"] = enable;
      needs.push_back(std::move(need));
      costs_station = costs_station || !lane.keeps_station;
    }
    if (!needs.empty()) {
      ordered offer = ordered::object();
      offer["kind"] = "wifi-peer";
      offer["role"] = nullptr;
      offer["costs_station_link"] = costs_station;
      offer["needs"] = std::move(needs);
      offer["cost"] = nullptr;
      offers.push_back(std::move(offer));
    }
  }
  if (in.blocked_mark.value_or(false)) {
    ordered offer = ordered::object();
    offer["kind"] = "internet";
    offer["role"] = nullptr;
    offer["costs_station_link"] = false;
    offer["needs"] = ordered::array();
    offer["cost"] = local_path_offers_detail::cost_text(in.cost_class);
    offers.push_back(std::move(offer));
  }
  ordered out = ordered::object();
  out["offers"] = std::move(offers);
  out["peer_adjacent"] = in.peer_link && in.peer_link();
  out["blocked_locally"] = in.blocked_mark.has_value();
  return out.dump();
}

}  // namespace qv::desktop
