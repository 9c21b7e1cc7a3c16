// The sending side of the certificate key exchange between devices of one
// account (or a device and a friend's device), over whatever control wire
// opened first: one session-hello marked as a key exchange, resent until the
// matching session-ack comes, the receiver's certificate and signed
// ephemeral key checked, and the 32-byte session key derived from X25519.
//
// One asynchronous run on the caller's executor; it owns the wire until it
// ends (stale frames of an earlier session on the wire are consumed and
// skipped). Cancelling it drops the pending send or receive; the ephemeral
// secret is wiped on every exit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/platform/wait_clock.h"
#include "core/ports/transports/control_transport.h"
#include "core/services/nearby/kex/kex_outcome.h"

namespace qv::nearby {

struct KexBounds {
  std::chrono::milliseconds ack_wait{2'000};  // per hello, and per skipped message
  std::uint32_t lan_hellos = 3;               // on a LAN control line
  std::uint32_t other_hellos = 12;            // on BLE and relay wires
  std::uint32_t foreign_limit = 8;            // acks for other sessions, sealed frames: the ninth fails
};

struct KexInitiatorRequest {
  std::shared_ptr<ports::ControlTransport> wire;
  std::shared_ptr<const KexCredentials> credentials;
  sessions::SessionId session_id{};
  KexTrust trust;
  std::optional<std::string> transfer_id;
  const WaitClock* clock = &system_wait_clock();
  KexBounds bounds{};
  // Tests only: bends the hello once it is built.
  std::function<void(wires::SessionHello&)> bend_hello;
};

// The hello this side sends (built once and resent unchanged).
wires::SessionHello kex_hello(const KexCredentials& creds, const KexEphemeral& eph, const sessions::SessionId& session_id,
                              const KexTrust& trust, const std::optional<std::string>& transfer_id);

// Failures (Protocol "same-account KEX: ..." unless named): "no session-ack
// after hello retransmits (peer never subscribed)", "peer kept answering with
// a session-ack for another session id (last {}, ours {})", "peer wire is still
// serving a previous session ({n} sealed frames, no session-ack)", "expected
// session-ack, got {type}", "peer rejected same-account session (different
// account / cert invalid)", "bad ack eph_pub", "bad ack tlsCertFp", "ack did
// invalid", "bad ack eph_sig", "ack eph_sig verification failed"; the
// trust-lane mismatch and no-responder errors for the peer's refusals; the
// certificate's CertInvalid errors; the wire's errors unchanged.
boost::asio::awaitable<Result<KexOutcome>> run_same_account_kex_initiator(KexInitiatorRequest request);

// Checks an accepting ack against the session: certificate, ephemeral key,
// fingerprint, signature; the key agreement with `eph`. The part of the run
// after the ack arrived.
Result<KexOutcome> finish_kex_from_ack(const wires::SessionAck& ack, const KexCredentials& creds, const KexEphemeral& eph,
                                       const sessions::SessionId& session_id, const KexTrust& trust);

}  // namespace qv::nearby
