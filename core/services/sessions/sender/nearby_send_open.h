// The sender's side of a send to a paired (or quick-share) device over the
// control line its ladder opened: the certless session-hello that carries the
// file list, the receiver's answer (its leading seal-salt advert, the sealed
// session-ack, the probe that proves both hold the transfer key), and the
// registered SenderSession. The trust comes from the pairing record: the
// hello carries no certificate, and the transfer key comes from the pairing
// key, the session id and the pairing transcript.
//
// Blocking entries (nearby_send_blocking, open_nearby_send_session): call
// them from an offload or worker thread that is not one of the runtime's; the
// asynchronous work runs on the SendCore's runtime.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/control_seal/control_seal_state.h"
#include "core/domain/error.h"
#include "core/platform/wait_clock.h"
#include "core/services/nearby/wire_kind.h"
#include "core/services/sessions/guidance/service/candidate_exchange.h"
#include "core/services/sessions/sender/nearby_send_resume.h"

namespace qv::sessions {

// Checks the receiver's leading seal-salt advert (its half and, for a paired
// peer, its MAC) and gives the control-seal context the rest of the line is
// sealed under; its error ends the send.
using NearbySealStep =
    std::function<Result<std::shared_ptr<control_seal::ControlSealState>>(const guidance::PeerSealSalt& advert)>;

// What the hello step leaves for the answer step.
struct NearbyHelloSent {
  SessionId session_id{};
  crypto::SecretBytes transfer_key;
  crypto::X25519PublicKey own_eph_pub{};
  ports::SocketEndpoint peer_data_addr;
  crypto::Ed25519PublicKey peer_device_key{};
  std::shared_ptr<ports::ControlTransport> control;
};

// Sends the certless hello (empty deviceCert, compat 2, no kex, tier or
// transferId) on the context's control line and answers without waiting for
// the reply. Internal "sender tlsCertFp not 32 bytes" for a fingerprint that
// is not 64 hex digits; the line's send error unchanged. Moves the control
// line, the files and the key material out of `context`.
Result<NearbyHelloSent> nearby_send_blocking(SendCore& core, NearbySendContext& context);

// The checks of the receiver's answer, in order (the texts of
// nearby_await_ack below, from "expected nearby session-ack" to the
// signature's); the answer's TLS fingerprint text when all pass. Pure.
Result<std::string> check_nearby_ack(const wires::ControlMessage& reply, const SessionId& session_id,
                                     const crypto::Ed25519PublicKey& peer_device_key);

// The session's other control wire: the path pick's proven LAN line, which
// joins the sealed anchor in the session's control mirror under the same
// seal, so the session talks on when either is lost. Without a clock the
// session keeps the sealed anchor alone.
struct NearbyStandby {
  std::shared_ptr<ports::ControlTransport> probe_line;  // may be null
  nearby::WireKind anchor_kind = nearby::WireKind::Lan;
  nearby::WireKind probe_kind = nearby::WireKind::Lan;  // PeerWifi: a line over a direct Wi-Fi group
  const WaitClock* clock = nullptr;
};

struct NearbyAckOutcome {
  // The sealed line when a seal step ran: a ControlMirror of the sealed
  // anchor and the sealed probe line when a standby was given.
  std::shared_ptr<ports::ControlTransport> line;
  std::string peer_tls_fingerprint;              // as the ack gave it
};

// The answer step, in order: with `seal`, the first line must be the
// receiver's seal-salt advert (else Protocol "nearby seal downgrade blocked
// (W2-8): ..."), and the rest of the line is sealed; then a "session-ack"
// (else Protocol "expected nearby session-ack"); accept false is Transport
// "the transfer was declined: Peer"; Protocol "bad nearby ack eph_pub",
// "bad nearby ack tlsCertFp", "bad nearby ack eph_sig"; VerificationFailed
// "session-hello eph_sig verification failed" for a signature the peer's key
// does not verify; then the probe handshake's errors. Each line is awaited at
// most `timeouts.hello_ack_wait` (the ack itself at most consent_ttl, since
// the receiving user may be deciding), Transport "control recv timed out
// waiting for peer (silent peer / stalled link)" after.
boost::asio::awaitable<Result<NearbyAckOutcome>> nearby_await_ack(std::shared_ptr<ports::ControlTransport> line,
                                                                  NearbySealStep seal, SessionId session_id,
                                                                  crypto::SecretBytes transfer_key,
                                                                  crypto::Ed25519PublicKey peer_device_key,
                                                                  SessionTimeouts timeouts, NearbyStandby standby = {});

// Runs the answer step on the runtime, then creates the SenderSession (state
// Active; its data plane at "https://{peer data addr}" pinned to the ack's
// fingerprint) and registers it. The answer step's errors; nothing is
// registered on failure.
Result<SendSessionHandle> open_nearby_send_session(SendCore& core, NearbySendContext& context, NearbyHelloSent sent,
                                                   NearbySealStep seal, NearbyStandby standby = {});

}  // namespace qv::sessions
