// The receiving entry of a session that a sibling (or a friend) opens on a
// BLE link certificates already authenticated: no key exchange runs; the
// sender writes its candidates straight onto the link, in the clear, and
// every later line of the session is sealed under the transfer key both ends
// derive from the link's secret and the session id. The check takes the
// session id, refuses replays and revoked devices, registers the key with the
// receiver and runs the same-account receive driver with the candidates
// already read. One coroutine per candidates line, on the core runtime; it
// owns the link's line until the driver ends.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/ports/transports/control_transport.h"
#include "core/services/nearby/receive/same_account_recv_driver.h"
#include "core/services/sessions/receiver/admission/receiver_admission.h"
#include "core/wires/control/session_setup_messages.h"

namespace qv::nearby {

class NearbyHost;

struct CertLinkCandidatesInputs {
  std::shared_ptr<NearbyHost> host;
  std::shared_ptr<sessions::AdmissionContext> receiver;  // null: no receiver runs
  wires::Candidates candidates;                          // as read off the link
  std::shared_ptr<ports::ControlTransport> link;         // the link's plain control line
  crypto::SecretBytes link_secret;                       // 32 bytes
  crypto::Ed25519PublicKey peer_device_key{};
  std::string peer_name;
  std::optional<std::string> friend_account;  // set on a friend's link
  SameAccountRecvBounds bounds{};
};

// Nothing, or (Protocol unless named): "bad session id {…} in a cert-link BLE
// candidates"; the credentials' error; Transport "no receiver is running on
// this device"; "replayed cert-link candidates" (nothing registered);
// "revoked device on the cert-link lane"; "friend session targets a device
// not in this friend's device ACL"; the driver's.
boost::asio::awaitable<Status> check_cert_link_candidates(CertLinkCandidatesInputs in);

}  // namespace qv::nearby
