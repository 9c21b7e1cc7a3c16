// The dialing side of the proof a fresh BLE link owes before anything rides
// it: a device of this account goes through sibling authentication; a
// friend's device gets the friend dial, a "friend-dial" line naming this
// device by its rotating tag under a session id minted here, answered by the
// friend's certificate hello, checked as the answering side checks one, and
// the certificate key exchange. Success binds the link to the friend's
// device; failure cools later dials to the peer down (60 s doubled per
// earlier failure, 1,800 s from the sixth; the core's FriendTimings) and drops the link unless an
// accepted transfer rides it.
//
// Runs as one coroutine on the core runtime, holding the core weakly.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"

namespace qv::session {
class CoreSession;
}
namespace qv::ble {
class BleLink;
}

namespace qv::nearby {

// Lines other than a certificate hello tolerated before the answer.
inline constexpr int kFriendDialForeignLines = 4;

struct FriendDialOptions {
  // None: the core's link authentication setting.
  std::optional<std::chrono::milliseconds> budget;
  // The caller dials while this device is hidden and means to.
  bool allowed_while_hidden = false;
};

// Proves the link `conn_id` dialed to `peer_device_id`. Transport "sibling
// auth: no BLE control wire for conn {}"; VerificationFailed "sibling auth: {}
// belongs to neither our account nor a pinned friend" (the id cut to 16);
// sibling authentication's errors; the friend dial's: VerificationFailed
// "friend dial: our own device ACL for this friend omits this device" (before
// any line is sent), "friend dial: {} answered with session {}, not the one
// we minted" (each cut to 16); Transport "friend dial: peer accepted the GATT
// link but never opened a control wire on it — it refused the connection at
// admission", "friend dial: peer did not answer the pre-hello with a cert
// hello in time"; Protocol "friend dial: peer answered the pre-hello with no
// cert hello"; the tag's, the write's, the receive's and the hello checks'.
boost::asio::awaitable<Status> friend_dial_auth(std::weak_ptr<session::CoreSession> core, std::string conn_id,
                                                std::string peer_device_id, FriendDialOptions options = {});

// The peer's side of the conn is up as a control wire (under "ble lock" and
// "ble conns lock").
bool has_control_wire(ble::BleLink& link, std::string_view conn_id);

}  // namespace qv::nearby
