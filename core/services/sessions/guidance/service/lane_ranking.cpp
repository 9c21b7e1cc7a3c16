#include "core/services/sessions/guidance/service/lane_ranking.h"

#include <algorithm>
#include <string>

#include "core/services/nearby/path_probe.h"

namespace qv::sessions::guidance {
namespace detail_lane_ranking {

bool contains(const LaneList& l, GuidedLane lane) { return std::find(l.begin(), l.end(), lane) != l.end(); }

}  // namespace detail_lane_ranking

std::optional<GuidedLane> best_ranked(const LaneList& lanes) {
  if (lanes.empty()) return std::nullopt;
  return *std::min_element(lanes.begin(), lanes.end());
}

bool both_offer_server(const std::optional<wires::Candidate>& server_candidate,
                       const std::vector<wires::Candidate>& peer_candidates) {
  if (!server_candidate) return false;
  return std::any_of(peer_candidates.begin(), peer_candidates.end(),
                     [](const wires::Candidate& c) { return c.kind == "server-p2p"; });
}

LaneList rank_lanes(bool probe_confirmed, bool both_server, bool election_ready) {
  LaneList out;
  if (probe_confirmed) out.push_back(GuidedLane::LanDirect);
  if (both_server) out.push_back(GuidedLane::ServerP2p);
  if (election_ready) out.push_back(GuidedLane::PeerWifi);
  return out;
}

Result<ForcedMode> forced_mode(bool force_webrtc, bool relay_only, bool both_server) {
  if (force_webrtc) {
    if (both_server) return ForcedMode::ServerP2pNow;
    return fail(ErrorKind::Transport,
                "QV_FORCE_WEBRTC set but server-p2p path unavailable (no reflexive candidate — is STUN reachable?)");
  }
  if (relay_only && !both_server) {
    return fail(ErrorKind::Transport,
                "QV_FORCE_RELAY set but server-p2p/relay path unavailable (no server-p2p rung — set QV_WEBRTC_TURN + "
                "QV_WEBRTC_TURN_USER/PASS, and ensure both peers offer server-p2p)");
  }
  return ForcedMode::None;
}

void drop_failed_lanes(LaneList& offered, LaneList& ranked, const LaneList& dropped) {
  using detail_lane_ranking::contains;
  auto fresh = [&](const LaneList& l) { return std::any_of(l.begin(), l.end(), [&](GuidedLane x) { return !contains(dropped, x); }); };
  if (!fresh(offered) && !fresh(ranked)) return;
  auto strip = [&](LaneList& l) { std::erase_if(l, [&](GuidedLane x) { return contains(dropped, x); }); };
  strip(offered);
  strip(ranked);
}

std::optional<std::string_view> internet_why(bool direct_radio_off, bool has_lan_host, bool setup_probe_failed) {
  if (direct_radio_off) return "wifi-off";
  if (!has_lan_host) return "no-network";
  if (setup_probe_failed) return "not-reachable";
  return std::nullopt;
}

bool start_unasked(const LaneList& offered, bool offered_beyond_internet, const LaneList& dropped) {
  const bool only_internet =
      std::all_of(offered.begin(), offered.end(), [](GuidedLane l) { return l == GuidedLane::ServerP2p; });
  return only_internet && !offered_beyond_internet && dropped.empty();
}

QvError no_lane_error(std::optional<QvError> setup_probe_error, bool election_impossible, nearby::AnchorRung anchor) {
  QvError e = setup_probe_error ? std::move(*setup_probe_error)
                                : QvError{ErrorKind::Transport, std::string(nearby::kNoLanCandidateConfirmed)};
  if (e.kind != ErrorKind::Transport) return e;
  std::string prefix = "no local data path: ";
  if (election_impossible && anchor == nearby::AnchorRung::Ble) prefix = "no direct link possible: " + prefix;
  e.text = prefix + e.text;
  return e;
}

}  // namespace qv::sessions::guidance
