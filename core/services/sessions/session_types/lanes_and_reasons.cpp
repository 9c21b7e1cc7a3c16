/*
 * Turns lanes and blocked reasons into their texts and catalogue keys, using two constant tables
 * that the lookups scan or index. A text outside the tables gives no lane, or the unrecognised
 * row's key.
 */
#include "core/services/sessions/session_types/lanes_and_reasons.h"

#include <array>

#include "core/domain/error_catalogue.h"

namespace qv::sessions {
namespace detail_lanes_and_reasons {

// Indexed by PathLane's value in both directions, so the order must follow the enum: ServerP2p is
// 2 and reads "server-p2p".
constexpr std::array<std::string_view, 5> kLaneTexts{"lan-direct", "peer-wifi", "server-p2p", "relay", "mailbox"};

constexpr std::array<std::string_view, 7> kReasonsWithRows{
    blocked_reason::kWifiOff,   blocked_reason::kBluetoothOff, blocked_reason::kInternetOff,
    blocked_reason::kPeerAway,  blocked_reason::kPeerPaused,   blocked_reason::kRadioStuck,
    blocked_reason::kUnrecognised};

}  // namespace detail_lanes_and_reasons

std::string_view path_lane_text(PathLane lane) {
  return detail_lanes_and_reasons::kLaneTexts[static_cast<std::size_t>(lane)];
}

std::optional<PathLane> parse_path_lane(std::string_view text) {
  const auto& texts = detail_lanes_and_reasons::kLaneTexts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (texts[i] == text) return static_cast<PathLane>(i);
  }
  return std::nullopt;
}

PathLane webrtc_history_lane(std::optional<std::string_view> selected_pair) {
  if (!selected_pair) return PathLane::ServerP2p;
  const auto slash = selected_pair->find('/');
  // Without a slash, find gives npos and the whole text is the local end. "relay/host" gives
  // Relay, "host/srflx" ServerP2p.
  const std::string_view local = selected_pair->substr(0, slash);
  const std::string_view remote = slash == std::string_view::npos ? std::string_view{} : selected_pair->substr(slash + 1);
  return local == "relay" || remote == "relay" ? PathLane::Relay : PathLane::ServerP2p;
}

bool blocked_reason_has_row(std::string_view reason) {
  for (std::string_view known : detail_lanes_and_reasons::kReasonsWithRows) {
    if (known == reason) return true;
  }
  return false;
}

std::string blocked_reason_catalogue_key(std::string_view reason) {
  std::string key(kKeyNsBlockedReason);
  // "user" has no row, so it gets the unrecognised key.
  key += blocked_reason_has_row(reason) ? reason : blocked_reason::kUnrecognised;
  return key;
}

}  // namespace qv::sessions
