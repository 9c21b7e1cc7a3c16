#include "core/services/peer_wifi/election/peer_wifi_election.h"

namespace qv::peer_wifi {
namespace detail_election {

using wires::PeerWifiCapsAdv;

bool hosts_dhcp(const PeerWifiCapsAdv& x) { return x.hosts_dhcp.value_or(true); }
bool static_ok(const PeerWifiCapsAdv& x) { return x.can_join_static_addressing.value_or(false); }
bool link_local(const PeerWifiCapsAdv& x) { return x.link_local.value_or(false); }
bool native(const PeerWifiCapsAdv& x) { return x.native_group.value_or(false); }

bool sorts_first(std::string_view a, std::string_view b) { return a < b; }

bool hostable(const PeerWifiCapsAdv& x, const PeerWifiCapsAdv& y) {
  return x.can_host_ap && y.can_join_ap && (hosts_dhcp(x) || static_ok(y) || (link_local(x) && link_local(y)));
}

// x would have to run a link-local group to host y.
bool needs_link_local(const PeerWifiCapsAdv& x, const PeerWifiCapsAdv& y) {
  return x.hosts_dhcp == false && y.can_join_static_addressing != true && link_local(x) && link_local(y);
}

// True when A should host, both being able to.
bool tie_a_hosts(const PeerWifiCapsAdv& a, const PeerWifiCapsAdv& b, std::string_view id_a, std::string_view id_b) {
  const bool a_ll = needs_link_local(a, b);
  const bool b_ll = needs_link_local(b, a);
  if (a_ll && !b_ll) return false;
  if (b_ll && !a_ll) return true;
  if (a.host_keeps_sta != b.host_keeps_sta) return a.host_keeps_sta;
  return sorts_first(id_a, id_b);
}

PeerWifiRole native_role(const PeerWifiCapsAdv& a, const PeerWifiCapsAdv& b, std::string_view id_a,
                         std::string_view id_b) {
  if (a.host_keeps_sta && !b.host_keeps_sta) return PeerWifiRole::Host;
  if (b.host_keeps_sta && !a.host_keeps_sta) return PeerWifiRole::Join;
  return sorts_first(id_a, id_b) ? PeerWifiRole::Host : PeerWifiRole::Join;
}

struct SideLane {
  LaneStatus status;
  DirectLane lane;
  NeedSide side;
};

// Nothing when either side is unavailable or neither is blocked.
std::optional<std::vector<PeerWifiNeed>> combine(const SideLane& first, const SideLane& second) {
  if (first.status.kind == LaneStatus::Kind::Unavailable || second.status.kind == LaneStatus::Kind::Unavailable) {
    return std::nullopt;
  }
  std::vector<PeerWifiNeed> needs;
  for (const SideLane* s : {&first, &second}) {
    if (s->status.kind == LaneStatus::Kind::Blocked) {
      needs.push_back(PeerWifiNeed{s->lane, s->side, s->status.reason, s->status.enable});
    }
  }
  if (needs.empty()) return std::nullopt;
  return needs;
}

SideLane host_lane(const PeerWifiCapsAdv& x, NeedSide side) {
  return {parse_peer_wifi_lane_adv(x.can_host_ap, x.host_ap_lane), DirectLane::HostAp, side};
}
SideLane join_lane(const PeerWifiCapsAdv& x, NeedSide side) {
  return {parse_peer_wifi_lane_adv(x.can_join_ap, x.join_ap_lane), DirectLane::JoinAp, side};
}

PeerWifiElection elected(PeerWifiRole role, bool native_group) { return {PeerWifiElection::Kind::Elected, role, native_group, {}}; }
PeerWifiElection blocked(PeerWifiRole role, bool native_group, std::vector<PeerWifiNeed> needs) {
  return {PeerWifiElection::Kind::Blocked, role, native_group, std::move(needs)};
}

}  // namespace detail_election

std::string_view role_text(PeerWifiRole role) {
  switch (role) {
    case PeerWifiRole::Host: return "Host";
    case PeerWifiRole::Join: return "Join";
    case PeerWifiRole::Awdl: return "Awdl";
  }
  return "Host";
}

std::string_view lane_word(DirectLane lane) {
  switch (lane) {
    case DirectLane::HostAp: return "host-ap";
    case DirectLane::JoinAp: return "join-ap";
    case DirectLane::Awdl: return "awdl";
  }
  return "host-ap";
}

LaneStatus parse_peer_wifi_lane_adv(bool flag, const std::optional<wires::PeerWifiLaneAdv>& adv) {
  if (flag) return LaneStatus{LaneStatus::Kind::Available, std::nullopt, "unassisted"};
  if (!adv || adv->state != "disabled") return LaneStatus{};
  LaneStatus s{LaneStatus::Kind::Blocked, std::nullopt, "unassisted"};
  if (adv->reason == "radio-off" || adv->reason == "permission-missing") s.reason = adv->reason;
  if (adv->enable == "auto" || adv->enable == "system-prompt" || adv->enable == "deep-link") s.enable = *adv->enable;
  return s;
}

PeerWifiElection elect_peer_wifi(const wires::PeerWifiCapsAdv& a, const wires::PeerWifiCapsAdv& b,
                                 std::string_view id_a, std::string_view id_b) {
  using namespace detail_election;
  if (a.awdl && b.awdl && a.awdl_token && b.awdl_token) return elected(PeerWifiRole::Awdl, false);
  if (native(a) && native(b) && a.can_host_ap && b.can_host_ap) return elected(native_role(a, b, id_a, id_b), true);
  const bool ha = hostable(a, b);
  const bool hb = hostable(b, a);
  if (ha && hb) return elected(tie_a_hosts(a, b, id_a, id_b) ? PeerWifiRole::Host : PeerWifiRole::Join, false);
  if (ha) return elected(PeerWifiRole::Host, false);
  if (hb) return elected(PeerWifiRole::Join, false);

  if (auto n = combine({parse_peer_wifi_lane_adv(a.awdl, a.awdl_lane), DirectLane::Awdl, NeedSide::Local},
                       {parse_peer_wifi_lane_adv(b.awdl, b.awdl_lane), DirectLane::Awdl, NeedSide::Peer})) {
    return blocked(PeerWifiRole::Awdl, false, std::move(*n));
  }
  if (native(a) && native(b)) {
    if (auto n = combine(host_lane(a, NeedSide::Local), host_lane(b, NeedSide::Peer))) {
      return blocked(native_role(a, b, id_a, id_b), true, std::move(*n));
    }
  }
  std::optional<std::vector<PeerWifiNeed>> o;
  std::optional<std::vector<PeerWifiNeed>> t;
  if (hosts_dhcp(a) || static_ok(b) || (link_local(a) && link_local(b))) {
    o = combine(host_lane(a, NeedSide::Local), join_lane(b, NeedSide::Peer));
  }
  if (hosts_dhcp(b) || static_ok(a) || (link_local(b) && link_local(a))) {
    t = combine(host_lane(b, NeedSide::Peer), join_lane(a, NeedSide::Local));
  }
  if (!o && !t) return PeerWifiElection{};
  if (o && !t) return blocked(PeerWifiRole::Host, false, std::move(*o));
  if (t && !o) return blocked(PeerWifiRole::Join, false, std::move(*t));
  if (tie_a_hosts(a, b, id_a, id_b)) return blocked(PeerWifiRole::Host, false, std::move(*o));
  return blocked(PeerWifiRole::Join, false, std::move(*t));
}

bool costs_station_link(PeerWifiRole role, const wires::PeerWifiCapsAdv& a, const wires::PeerWifiCapsAdv& b,
                        std::string_view id_a, std::string_view id_b) {
  switch (role) {
    case PeerWifiRole::Host: return !a.host_keeps_sta;
    case PeerWifiRole::Join: {
      const PeerWifiElection e = elect_peer_wifi(a, b, id_a, id_b);
      if (e.kind != PeerWifiElection::Kind::Impossible && e.native_group) return !a.host_keeps_sta;
      return !a.join_keeps_sta;
    }
    case PeerWifiRole::Awdl: return false;
  }
  return false;
}

}  // namespace qv::peer_wifi
