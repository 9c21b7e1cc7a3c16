// Sibling authentication over a BLE link: two devices of this account prove
// themselves to each other with the certificate key exchange, and the link
// becomes a cert link on both ends (bind_authenticated_ble_link): its
// sessions are keyed from the exchange's key, and the peer's TLS
// fingerprint, name and type are what the exchange and the certificate
// proved. The dialing side runs the exchange on the link it dialed, then
// reads the link's later lines as the answering side does; the answering side
// takes the certificate hello the link's dispatcher hands it.
//
// Each runs as a coroutine on the core runtime, holding the core weakly.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/transports/ble/ble_link_ports.h"
#include "core/wires/control/session_setup_messages.h"

namespace qv::session {
class CoreSession;
}

namespace qv::nearby {

// Dialing side over the conn to `device_id`. The credentials', the rotation
// store's, the exchange's or the heal's error; VerificationFailed "sibling
// auth: dialed {} but {} answered" (each id cut to 16), "sibling auth: still
// on different rotation epochs after the heal"; Transport "sibling auth: the
// rotation heal did not complete in time" (the link authentication budget);
// Internal "core is closed", "no BLE link"; Transport "ble raw closed".
boost::asio::awaitable<Status> sibling_auth_dial(std::weak_ptr<session::CoreSession> core, std::string conn_id,
                                                 std::string device_id);

// Answering side of a certificate hello on the unproven conn of `line`; the
// dialing side of a friend dial checks the answer with it too, naming the
// friend the link was opened for. Protocol "sibling auth: bad session id in
// same-account hello", "sibling auth: replayed same-account session-hello
// (C.1 replay cache)", "sibling auth: cert verifies under neither our account
// nor a pinned friend", "sibling auth: device revoked on this account (Spec 2
// §5)", "sibling auth: hello names trust lane {} but it resolves as {}" (our
// own account, or the friend's id cut to 16), "sibling auth: no
// re-authentication hello after the heal", "sibling auth: expected the
// re-authentication hello after the heal, got {}"; VerificationFailed "friend
// dial: opened for friend {} but the answering cert resolves as {}", "sibling
// auth: friend link targets a device not in this friend's device ACL"; the
// exchange's and the heal lane's. A roster sibling whose certificate verifies
// under no key this device holds now is admitted to the seed-epoch heal
// alone, then must send a new hello within the link authentication budget,
// which is checked again with no second heal. A friend's device is served
// when the contact gate admits it and its device list names it; one that was
// not dialed also only where this device shows itself to it.
boost::asio::awaitable<Status> answer_ble_link_auth(std::weak_ptr<session::CoreSession> core, ble::LinkHandoff line,
                                                    std::string peer, wires::SessionHello hello,
                                                    std::optional<std::string> expected_friend = std::nullopt);

// The hello's certificate verifies under `account_public` (this account's
// key) and names a device of `devices`; false without a key.
bool hello_sender_in_device_set(const std::set<std::string>& devices, const wires::SessionHello& hello,
                                const std::optional<crypto::Ed25519PublicKey>& account_public);

// The cert-link arm of the session's BLE link: a link this device dialed to
// an own device it already knows the conn of is proven by sibling
// authentication, on a task of its own; any other link is left alone.
std::shared_ptr<ble::DialedLinkReceiver> make_sibling_auth_arm(std::weak_ptr<session::CoreSession> core);

}  // namespace qv::nearby
