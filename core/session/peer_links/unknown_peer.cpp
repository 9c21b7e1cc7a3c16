/*
 * Turns the reason behind an unknown-peer answer into display text and into a QvError, and logs
 * refused link openers. convert_path_outcome takes its wording from unknown_peer_text except for a
 * device never paired, where the error carries the bare id. No state is kept between calls.
 */
#include "core/session/peer_links/unknown_peer.h"

#include <fmt/format.h>

#include "core/obs/log.h"

namespace qv::session {

std::string unknown_peer_text(UnknownPeerReason reason, std::string_view device_id) {
  switch (reason) {
    case UnknownPeerReason::SameAccountLostState:
      return fmt::format("peer {} reported it lost session state (unknown-peer); it is a same-account device — retry "
                         "shortly (no re-pair needed)",
                         device_id);
    case UnknownPeerReason::FriendLostState:
      return fmt::format("peer {} reported it lost session state (unknown-peer); it is a pinned friend's device — "
                         "retry shortly (no re-pair needed)",
                         device_id);
    case UnknownPeerReason::RunningTransferLostState:
      return fmt::format("peer {} reported it lost session state (unknown-peer) while a transfer with it is running — "
                         "retry shortly (no re-pair needed)",
                         device_id);
    case UnknownPeerReason::NeverPaired: return fmt::format("never paired with device {}", device_id);
    case UnknownPeerReason::PairingInvalid: return "pairing with this device is no longer valid — pair again";
  }
  // Reached only by a value outside the enumerators, since each named case returns above. Leaving
  // out a default lets compilers warn when a new reason has no text.
  return "pairing with this device is no longer valid — pair again";
}

QvError convert_path_outcome(UnknownPeerReason reason, std::string_view device_id) {
  switch (reason) {
    case UnknownPeerReason::NeverPaired: return QvError(ErrorKind::UnknownDevice, std::string(device_id));
    case UnknownPeerReason::PairingInvalid: return QvError(ErrorKind::Protocol, unknown_peer_text(reason, device_id));
    // The three lost-state reasons land here, and so would a new enumerator until it gets a case
    // of its own.
    default: return QvError(ErrorKind::Transport, unknown_peer_text(reason, device_id));
  }
}

void link_opener_refusal(std::string_view conn_id, std::string_view peer_device_id, std::string_view why) {
  // substr clamps its length, so ids shorter than 8 or 16 characters, even empty ones, are logged
  // whole: "abc" stays "abc".
  log::info("qv::wire::ble", "link-opener refused",
            {{"conn", conn_id.substr(0, 8)}, {"peer", peer_device_id.substr(0, 16)}, {"why", why}});
}

}  // namespace qv::session
