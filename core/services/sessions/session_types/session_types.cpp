/*
 * Turns the session enums into the fixed texts the front end reads, and a peer's answer into the
 * lane it accepts. Each switch names its cases without a default, so a compiler that checks enum
 * switches can point out a new value that has no text. The return after a switch catches a number
 * outside the enum, such as a byte cast without a range check.
 */
#include "core/services/sessions/session_types/session_types.h"

namespace qv::sessions {

std::string_view session_state_text(SessionState s) {
  switch (s) {
    case SessionState::Pending:
      return "Pending";
    case SessionState::Active:
      return "Active";
    case SessionState::Paused:
      return "Paused";
    case SessionState::Resuming:
      return "Resuming";
    case SessionState::Completed:
      return "Completed";
    case SessionState::Failed:
      return "Failed";
    case SessionState::Cancelled:
      return "Cancelled";
    case SessionState::PinFailed:
      return "PinFailed";
  }
  // A number outside the enum, 8 for instance, reads as the state numbered 0.
  return "Pending";
}

std::string_view mechanism_text(GuidedMechanism m) {
  switch (m) {
    case GuidedMechanism::Auto:
      return "auto";
    case GuidedMechanism::SystemPrompt:
      return "system-prompt";
    case GuidedMechanism::DeepLink:
      return "deep-link";
    case GuidedMechanism::Unassisted:
      return "unassisted";
  }
  return "auto";
}

std::string_view internet_why_text(InternetWhy w) {
  switch (w) {
    case InternetWhy::WifiOff:
      return "wifi-off";
    case InternetWhy::NoNetwork:
      return "no-network";
    case InternetWhy::NotReachable:
      return "not-reachable";
    case InternetWhy::PeerWifiOff:
      return "peer-wifi-off";
    case InternetWhy::PeerNoNetwork:
      return "peer-no-network";
  }
  return "wifi-off";
}

std::optional<GuidedLane> accepted_lane(PeerAnswer a) {
  switch (a) {
    case PeerAnswer::AcceptedOnLanDirect:
      return GuidedLane::LanDirect;
    case PeerAnswer::AcceptedOnPeerWifi:
      return GuidedLane::PeerWifi;
    case PeerAnswer::AcceptedOnServerP2p:
      return GuidedLane::ServerP2p;
    // The declines are spelled out, though they give the same result as the fallback, so that the
    // switch covers the whole enum.
    case PeerAnswer::DeclinedPath:
    case PeerAnswer::DeclinedTransfer:
      return std::nullopt;
  }
  return std::nullopt;
}

// The three acceptances share one text, so the lane is lost here; a caller that needs it takes it
// from accepted_lane.
std::string_view peer_answer_text(PeerAnswer a) {
  switch (a) {
    case PeerAnswer::AcceptedOnLanDirect:
    case PeerAnswer::AcceptedOnPeerWifi:
    case PeerAnswer::AcceptedOnServerP2p:
      return "accepted-on";
    case PeerAnswer::DeclinedPath:
      return "declined-path";
    case PeerAnswer::DeclinedTransfer:
      return "declined-transfer";
  }
  // An unknown answer reads as a decline, not as value 0, which would be an acceptance. This
  // agrees with accepted_lane, which gives no lane for it.
  return "declined-path";
}

std::string_view guided_action_text(GuidedAction a) {
  switch (a) {
    case GuidedAction::Enable:
      return "enable";
    case GuidedAction::Host:
      return "host";
    case GuidedAction::Join:
      return "join";
    case GuidedAction::SwitchTo:
      return "switch-to";
    case GuidedAction::Retry:
      return "retry";
    case GuidedAction::Decline:
      return "decline";
    case GuidedAction::ConsentInternet:
      return "consent-internet";
    case GuidedAction::Confirm:
      return "confirm";
  }
  return "enable";
}
std::string_view guided_lane_text(GuidedLane l) { return sm::lane_name(l); }

}  // namespace qv::sessions
