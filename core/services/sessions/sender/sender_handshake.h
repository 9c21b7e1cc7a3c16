// The sender's side of a certificate session handshake: a session-hello with a
// fresh session id, ephemeral X25519 key and this device's certificate; the
// receiver's session-ack with its own; both derive the same session key; then
// a probe-proof / probe-ack exchange in which each side proves it holds that
// key before any data flows. Used when the sender already knows the peer's
// LAN control and data addresses (the clipboard's file serving).
//
// One asynchronous operation on the core runtime; it owns its control line
// until it hands it back in the outcome. Dropping it drops the line. Secrets
// (signing key copy, ephemeral secret, shared secret, session and probe keys)
// are SecretBytes, wiped on every exit and never logged.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/identity/cert/device_cert.h"
#include "core/ports/transports/control_transport.h"
#include "core/ports/transports/data_rung.h"
#include "core/ports/transports/socket_endpoint.h"
#include "core/services/sessions/session_types/session_keys.h"
#include "core/services/sessions/timeouts/session_timeouts.h"
#include "core/wires/control/control_message.h"

namespace qv::sessions {

// Opens a control line to a socket address.
class ControlDialer {
 public:
  virtual ~ControlDialer() = default;
  virtual boost::asio::awaitable<Result<std::shared_ptr<ports::ControlTransport>>> dial(ports::SocketEndpoint addr) = 0;
};

// Makes the LAN data-plane client for a peer: its TLS fingerprint text (as
// received) and its base URL ("https://" and the data address).
class DataConnector {
 public:
  virtual ~DataConnector() = default;
  virtual Result<std::shared_ptr<ports::DataPath>> connect(std::string peer_tls_fingerprint, std::string base_url) = 0;
};

struct CertHandshakeRequest {
  identity::SignedCertBody own_cert;
  crypto::SecretBytes own_signing_key;  // Ed25519 seed, 32 bytes
  crypto::Ed25519PublicKey own_device_key{};
  std::string own_tls_fingerprint;  // 64 hex characters
  crypto::Ed25519PublicKey expected_account_key{};
  ports::SocketEndpoint peer_control_addr;
  ports::SocketEndpoint peer_data_addr;
  std::shared_ptr<ControlDialer> dialer;
  std::shared_ptr<DataConnector> connector;
  SessionTimeouts timeouts{};
};

struct CertHandshakeOutcome {
  std::shared_ptr<ports::DataPath> data;
  std::shared_ptr<ports::ControlTransport> control;  // kept open for the session
  SessionId session_id{};
  crypto::SecretBytes session_key;  // the session's transfer key
  std::string peer_device_id;       // hex SHA-256 of the peer's device key
  std::string peer_display_name;    // the device name in the peer's certificate
  crypto::X25519PublicKey own_eph_pub{};
  std::string peer_tls_fingerprint;  // as received
  std::string data_base_url;         // "https://" + the data address
  // Set when the blocks go over a direct Wi-Fi group this send formed:
  // running it leaves the group (once the send ends or moves off it).
  std::function<void()> group_release;
  // The rung that opens `data` again, when it is not the LAN's at the data
  // address (the server path's WebRTC rung).
  std::shared_ptr<ports::DataRung> rung;
};

// The transport's receive raced against a timer. On the timer: Transport
// "control recv timed out waiting for peer (silent peer / stalled link)" and
// the pending receive is dropped (a LAN line keeps a half-read line for the
// next receive). Otherwise the receive's own result.
boost::asio::awaitable<Result<wires::ControlMessage>> control_recv_timeout(ports::ControlTransport& transport,
                                                                           std::chrono::nanoseconds timeout);

// Proves possession of the session key and has the answerer prove it too.
// Protocol "expected probe-ack", "probe rejected"; Transport "probe ack failed
// mutual authentication (answerer did not prove key possession)"; the
// timeout's Transport error; a send error unchanged.
boost::asio::awaitable<Status> probe_handshake(ports::ControlTransport& transport, SessionId session_id,
                                               crypto::SecretBytes session_key, std::chrono::nanoseconds timeout);

// What a well-formed, correctly signed session-ack tells.
struct CheckedAck {
  crypto::X25519PublicKey peer_eph{};
  TlsFingerprint peer_tls_fp{};
  crypto::Ed25519PublicKey peer_device_key{};
  std::string peer_name;  // the device name its certificate gives
};

// The checks a sender makes of the receiver's reply, in order: a session-ack,
// accepted, its certificate envelope issued under `expected_account_key`, its
// ephemeral key, fingerprint and signature over this session's transcript.
// CertInvalid or Protocol with the handshake's texts.
Result<CheckedAck> check_session_ack(const wires::ControlMessage& reply, const SessionId& session_id,
                                     const crypto::Ed25519PublicKey& expected_account_key);

// The whole certificate handshake; every failure is a QvError (see the
// session handshake's failure table: CertInvalid for refusals and bad ack
// fields, Protocol for a reply of another type, Transport for silence).
boost::asio::awaitable<Result<CertHandshakeOutcome>> sender_handshake(CertHandshakeRequest request);

// "https://" then the address written as a socket address (IPv6 in brackets).
std::string https_base_url(const ports::SocketEndpoint& addr);

}  // namespace qv::sessions
