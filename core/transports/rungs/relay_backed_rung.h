// The server-p2p rung's open as the offering side: a data channel negotiated
// over the signalling server with the session's relay credential. It waits for
// the credential (RelayHolds::await_credential), negotiates once with ICE
// servers built from it, and looks at the pair ICE selected: a direct pair
// gives the credential back at once, a relayed one keeps it for as long as the
// relay carries the transfer. When the server refused the credential for quota
// and the negotiation failed, it waits for some other relayed transfer to give
// its credential back and tries exactly once more.
//
// Holds no lock across its waits; dropping it part way lets a pending mint run
// on alone (the holds release its late answer).
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/transports/webrtc/peer.h"
#include "core/transports/webrtc/relay/relay_holds.h"

namespace qv::transports {

// One negotiation's open path and the candidate pair ICE selected (none when
// it could not be read).
struct RelayAttemptOpen {
  std::shared_ptr<OpenedWebRtcPath> path;
  std::optional<webrtc::SelectedPair> pair;
};

// Negotiates once with ICE servers built from the outcome; the establishment's
// error unchanged on failure.
using RelayAttempt =
    std::function<boost::asio::awaitable<Result<RelayAttemptOpen>>(const webrtc::RelayCredentialOutcome&)>;

// True unless both ends of the pair are of a type other than "relay"; an
// unread pair counts as relayed.
bool pair_is_relayed(const std::optional<webrtc::SelectedPair>& pair);

// The open path of `session`, or the first attempt's error. The second
// attempt's wait is bounded by WebrtcTimings::relay_quota_wait of the holds.
boost::asio::awaitable<Result<RelayAttemptOpen>> relay_backed_rung(std::shared_ptr<webrtc::RelayHolds> holds,
                                                                   ports::SessionId session, RelayAttempt attempt);

}  // namespace qv::transports
