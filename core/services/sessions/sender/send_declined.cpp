#include "core/services/sessions/sender/send_declined.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace qv::sessions {
namespace detail_send_declined {

// Transport also carries the peer's answers and the end of a send this side
// stopped.
constexpr std::array<std::string_view, 4> kAnswers = {"the transfer was declined: ", "peer could not save: ",
                                                      "peer rejected session", "send session cancelled"};

bool is_answer(const QvError& e) {
  return e.kind == ErrorKind::Transport &&
         std::ranges::any_of(kAnswers, [&](std::string_view head) { return e.text.starts_with(head); });
}

}  // namespace detail_send_declined

bool send_was_declined(const QvError& e) {
  constexpr std::string_view kDeclinedHead = "the transfer was declined: ";
  return e.kind == ErrorKind::Transport && e.text.starts_with(kDeclinedHead);
}

bool send_failure_is_passing(const QvError& e) {
  // The kinds of a peer that could not be reached or a link that went.
  static constexpr std::array<ErrorKind, 8> kGone = {
      ErrorKind::PeerNotReachable, ErrorKind::PeerNoApplicableRung, ErrorKind::NoLiveBleControlWire,
      ErrorKind::BleLinkOpenFailed, ErrorKind::PathDecisionTimedOut, ErrorKind::ControlLinkLost,
      ErrorKind::RelayPeerOffline, ErrorKind::DeviceOffline};
  if (std::ranges::find(kGone, e.kind) != kGone.end()) return true;
  return e.kind == ErrorKind::Transport && !detail_send_declined::is_answer(e);
}

bool send_failure_is_own(const QvError& e) {
  return e.kind != ErrorKind::Cancelled && !send_failure_is_passing(e) && !detail_send_declined::is_answer(e);
}

}  // namespace qv::sessions
