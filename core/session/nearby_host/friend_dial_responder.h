// The answering side of a friend's BLE dial: a pinned friend's device opens a
// fresh link with a "friend-dial" line (a session id it minted and its dial
// tag); this device recognises the friend from the tag, asks its contact and
// visibility gates, and then proves itself and the dialer with the
// certificate key exchange under the session id, as its sender. Success
// leaves the conn a cert link of the friend's device (authenticated, keyed
// from the exchange). Every refusal before the exchange answers nothing, so
// a stranger learns nothing from the dial.
//
// Runs on the core runtime, holding the core weakly.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/transports/ble/ble_link_ports.h"
#include "core/wires/control/path_messages.h"

namespace qv::session {
class CoreSession;
}

namespace qv::nearby {

// Success also when nothing is answered (each reason logged). Errors: the
// credentials' or the exchange's; Transport "friend dial: dialer did not
// complete the cert KEX in time"; VerificationFailed "friend dial: the tag
// named device {} but {} completed the exchange" (each id cut to 16).
boost::asio::awaitable<Status> answer_friend_dial(std::weak_ptr<session::CoreSession> core, ble::LinkHandoff line,
                                                  std::string peer, wires::FriendDial dial);

}  // namespace qv::nearby
