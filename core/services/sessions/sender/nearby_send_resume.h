// The sender session of a nearby send whose handshake already happened (the
// key exchange and the path pick ran over the send's anchor): created and
// registered on the SendCore without any further exchange, state Active.
// Synchronous; the transfer itself starts with start_transfer.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/ports/transports/control_transport.h"
#include "core/ports/transports/data_rung.h"
#include "core/ports/transports/socket_endpoint.h"
#include "core/services/sessions/handles/send_registry.h"
#include "core/services/sessions/sender/send_start.h"
#include "core/services/sessions/session_types/send_file.h"
#include "core/services/sessions/session_types/send_listener.h"
#include "core/services/sessions/session_types/session_keys.h"

namespace qv::sessions {

struct NearbySendContext {
  SessionId session_id{};
  std::shared_ptr<ports::ControlTransport> control;  // the session's (sealed) control line
  ports::SocketEndpoint peer_data_addr;
  crypto::X25519PublicKey own_eph_pub{};
  crypto::SecretBytes transfer_key;
  std::shared_ptr<SendListener> listener;
  std::string peer_device_id;       // hex SHA-256 of the peer's device key
  std::string peer_display_name;
  std::string peer_tls_fingerprint;  // as the peer gave it; pins its data plane
  // Set when `peer_data_addr` is on a direct Wi-Fi group the send formed:
  // leaves the group (see CertHandshakeOutcome::group_release).
  std::function<void()> group_release;
  // Set on the server path: the open WebRTC lane the blocks go over and the
  // rung that opens it again; `peer_data_addr` is then unused.
  std::shared_ptr<ports::DataPath> data;
  std::shared_ptr<ports::DataRung> rung;

  // What a send that still has to say hello carries (nearby_send_blocking):
  // the two inputs of the transfer key, the key that signs the session-bind
  // transcript, this device's TLS fingerprint (64 hex), the files, and the
  // peer's identity key the answer is verified with.
  crypto::SecretBytes shared_secret;  // 32 bytes
  crypto::ByteArray<32> binding{};
  crypto::SecretBytes signing_key;    // Ed25519 seed, 32 bytes
  std::string own_tls_fingerprint;
  std::vector<SendFile> files;
  crypto::Ed25519PublicKey peer_device_key{};
};

// The registered session's handle; its data path is made at
// "https://{peer_data_addr}" pinned to the peer's fingerprint.
SendSessionHandle nearby_send_resume_blocking(SendCore& core, NearbySendContext context);

}  // namespace qv::sessions
