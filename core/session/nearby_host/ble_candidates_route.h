// Where a "candidates" line that arrived on a BLE link goes: on the link of
// an own device that certificates authenticated (and that runs no
// post-pairing session), to the cert-link check, which serves the session
// keyed from the link; on any other link, to the nearby receive driver with
// the link as the session's BLE anchor. Also the binding that makes a link a
// cert link: the conn attributed to the device, marked authenticated, and
// the link's keys stored for the device.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/transports/ble/ble_link_ports.h"
#include "core/wires/control/session_setup_messages.h"

namespace qv::session {
class CoreSession;
}

namespace qv::nearby {

// Runs the session the line opens, to its end. Nothing when the core is gone.
boost::asio::awaitable<Status> serve_ble_candidates(std::weak_ptr<session::CoreSession> core, ble::LinkHandoff line,
                                                    std::string peer, wires::Candidates candidates);

// What certificates proved about a link's peer, and the secret the link's
// sessions are keyed from.
struct CertLinkBinding {
  crypto::SecretBytes link_secret;  // 32 bytes
  crypto::Ed25519PublicKey peer_key{};
  crypto::ByteArray<32> peer_tls_fingerprint{};
  std::string peer_name;
  std::string peer_type;
  // The friend whose dial proved the link; none for a sibling.
  std::optional<std::string> friend_account;
};

// After certificates proved `device_id` on the conn: the conn is the
// device's BLE handle and authenticated, and the binding is stored as the
// device's cert-link keys (the three strings: the TLS fingerprint, the
// certificate's name, its device type); a friend's dial names the friend on
// the conn, whose wire then carries no same-account verb. InvalidArgument "cert-link secret
// must be 32 bytes"; Internal "no BLE link" or "no control service" while the
// core has none.
Status bind_authenticated_ble_link(session::CoreSession& core, std::string_view conn_id, std::string_view device_id,
                                   CertLinkBinding binding);

}  // namespace qv::nearby
