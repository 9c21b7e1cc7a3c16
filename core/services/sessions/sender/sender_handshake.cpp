/*
 * Opens a session with a peer from the sending side and returns its control line, session key and
 * data client. The sender sends a signed hello over a freshly dialed control line, checks the
 * signed ack, derives the session key from an ephemeral X25519 exchange, and has both ends prove
 * they hold that key. Only then is the data client asked for. The order matters: each step relies
 * on values the step before it has checked, and the first failure ends the handshake with no
 * retry.
 */
#include "core/services/sessions/sender/sender_handshake.h"

#include <boost/asio/ip/address.hpp>

#include <fmt/format.h>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/random.h"
#include "core/domain/crypto/sha256.h"
#include "core/domain/crypto/x25519.h"
#include "core/identity/cert/cert_envelope.h"
#include "core/platform/runtime/timeout.h"
#include "core/transfer/session_error.h"
#include "core/wires/control/control_message.h"

namespace qv::sessions {
namespace detail_sender_handshake {

using SK = SessionErrorKind;

// The returned std::unexpected converts to a Status or to a Result of another type, so one helper
// serves every function here.
std::unexpected<QvError> fail(SK kind, std::string text = {}) {
  return std::unexpected(session_error_into_core(SessionError(kind, std::move(text))));
}

constexpr std::string_view kRecvTimedOut = "control recv timed out waiting for peer (silent peer / stalled link)";

// Every byte is compared, so the time taken says nothing about where a wrong
// proof differs.
bool ack_proof_matches(std::string_view text, const crypto::Sha256Digest& expected) {
  // Text that does not decode to exactly 32 bytes (64 hex digits) is refused before any
  // comparison.
  auto got = crypto::hex_decode_array<32>(text);
  if (!got) return false;
  return crypto::equal_ct(*got, expected);
}

}  // namespace detail_sender_handshake

std::string https_base_url(const ports::SocketEndpoint& addr) {
  const auto ip = addr.address();
  // Without the brackets, the colons of an IPv6 address would run into the one that sets off the
  // port.
  if (ip.is_v6()) return fmt::format("https://[{}]:{}", ip.to_string(), addr.port());
  return fmt::format("https://{}:{}", ip.to_string(), addr.port());
}

// Two layers of result come back from the wait. An empty outer one means time ran out and becomes
// a Transport error; otherwise the transport's own message or error is passed on unchanged.
boost::asio::awaitable<Result<wires::ControlMessage>> control_recv_timeout(ports::ControlTransport& transport,
                                                                           std::chrono::nanoseconds timeout) {
  auto got = co_await with_timeout(timeout, transport.recv());
  if (!got) co_return detail_sender_handshake::fail(SessionErrorKind::Transport,
                                                    std::string(detail_sender_handshake::kRecvTimedOut));
  co_return std::move(*got);
}

// Challenge and response under the session key: this side sends a fresh nonce with its proof, and
// the peer must answer with a proof over the same nonce and session id. An ack recorded from an
// earlier run does not match, because its nonce differs.
boost::asio::awaitable<Status> probe_handshake(ports::ControlTransport& transport, SessionId session_id,
                                               crypto::SecretBytes session_key, std::chrono::nanoseconds timeout) {
  using detail_sender_handshake::fail;
  using SK = SessionErrorKind;
  crypto::SecretBytes probe_key = derive_probe_key(session_key.key());
  const ProbeNonce nonce = crypto::random_array<16>();
  wires::ProbeProof proof;
  proof.session_id = crypto::hex_lower(session_id);
  proof.nonce = crypto::hex_lower(nonce);
  proof.proof = crypto::hex_lower(probe_proof(probe_key.key(), nonce));
  wires::ControlMessage proof_line = std::move(proof);
  if (auto sent = co_await transport.send(std::move(proof_line)); !sent) co_return std::unexpected(sent.error());

  // Exactly one message is read. Any other kind arriving first ends the handshake instead of being
  // skipped.
  auto reply = co_await control_recv_timeout(transport, timeout);
  if (!reply) co_return std::unexpected(reply.error());
  const auto* ack = std::get_if<wires::ProbeAck>(&*reply);
  if (ack == nullptr) co_return fail(SK::Protocol, "expected probe-ack");
  if (!ack->ok) co_return fail(SK::Protocol, "probe rejected");
  // The ok flag is only the peer's word; this proof is what shows that it derived the same key.
  if (!detail_sender_handshake::ack_proof_matches(ack->ack_proof,
                                                  probe_ack_proof(probe_key.key(), session_id, nonce))) {
    co_return fail(SK::Transport, "probe ack failed mutual authentication (answerer did not prove key possession)");
  }
  co_return Status{};
}

// Trust is built in order: the account key vouches for the device certificate, and the device key
// in that certificate vouches for the ephemeral key and TLS fingerprint. The result is filled in
// only after the last check.
Result<CheckedAck> check_session_ack(const wires::ControlMessage& reply, const SessionId& session_id,
                                     const crypto::Ed25519PublicKey& expected_account_key) {
  using detail_sender_handshake::fail;
  using SK = SessionErrorKind;
  const auto* ack = std::get_if<wires::SessionAck>(&reply);
  if (ack == nullptr) return fail(SK::Protocol, "expected session-ack");
  // Tested before the certificate, so a refusal is reported as one whatever else the ack carries.
  if (!ack->accept) return fail(SK::Handshake, "peer rejected session (different account or cert invalid)");
  auto envelope = identity::decode_cert_envelope(ack->device_cert);
  if (!envelope) return std::unexpected(envelope.error());
  auto peer_cert = identity::verify_device_cert(*envelope, expected_account_key);
  if (!peer_cert) return std::unexpected(peer_cert.error());
  CheckedAck out;
  auto peer_eph = decode_b64_32(ack->eph_pub);
  if (!peer_eph) return fail(SK::Handshake, "bad ack eph_pub");
  auto peer_fp = decode_hex_key32(ack->tls_cert_fp);
  if (!peer_fp) return fail(SK::Handshake, "bad ack tlsCertFp");
  // Built over this side's session id: an ack signed for another session
  // fails the signature check below, so its own sessionId needs no compare.
  const SessionBindTranscript transcript = session_bind_transcript(session_id, *peer_eph, *peer_fp);
  // verify_device_cert has already refused a device key that is not a valid
  // point, so the key is a usable verifying key here.
  auto sig = decode_b64url_sig64(ack->eph_sig);
  if (!sig) return fail(SK::Handshake, "bad ack sig");
  // The signature covers the ephemeral key and the fingerprint together, so changing either one in
  // transit makes it fail.
  if (!crypto::ed25519_verify_strict(peer_cert->did, transcript, *sig)) {
    return fail(SK::Handshake, "ack eph_sig verification failed");
  }
  out.peer_eph = *peer_eph;
  out.peer_tls_fp = *peer_fp;
  out.peer_device_key = peer_cert->did;
  out.peer_name = std::move(peer_cert->name);
  return out;
}

boost::asio::awaitable<Result<CertHandshakeOutcome>> sender_handshake(CertHandshakeRequest request) {
  using detail_sender_handshake::fail;
  using SK = SessionErrorKind;

  auto dialed = co_await request.dialer->dial(request.peer_control_addr);
  if (!dialed) co_return std::unexpected(dialed.error());
  // Dropped on every failure from here: the outcome is the only place it goes.
  std::shared_ptr<ports::ControlTransport> control = std::move(*dialed);

  const SessionId session_id = crypto::random_array<16>();
  crypto::X25519KeyPair eph = crypto::generate_x25519_keypair();
  auto own_fp = decode_hex_key32(request.own_tls_fingerprint);
  if (!own_fp) co_return fail(SK::BadOwnTlsFingerprint, "our");

  const SessionBindTranscript own_transcript = session_bind_transcript(session_id, eph.public_key, *own_fp);
  crypto::Ed25519Signature own_sig = crypto::ed25519_sign(own_transcript, request.own_signing_key.key());
  request.own_signing_key = crypto::SecretBytes();  // wiped now, not at the end

  // The session id, ephemeral key and fingerprint sent here must be the ones signed above, since
  // the peer needs them to rebuild the transcript.
  wires::SessionHello hello;
  hello.session_id = crypto::hex_lower(session_id);
  hello.device_cert = identity::encode_cert_envelope(request.own_cert);
  hello.eph_pub = crypto::base64url_encode(eph.public_key);
  hello.tls_cert_fp = request.own_tls_fingerprint;
  hello.eph_sig = crypto::base64url_encode(own_sig);
  hello.compat = 2;
  wires::ControlMessage hello_line = std::move(hello);
  if (auto sent = co_await control->send(std::move(hello_line)); !sent) co_return std::unexpected(sent.error());

  auto reply = co_await control_recv_timeout(*control, request.timeouts.hello_ack_wait);
  if (!reply) co_return std::unexpected(reply.error());
  auto checked = check_session_ack(*reply, session_id, request.expected_account_key);
  if (!checked) co_return std::unexpected(checked.error());
  // std::get cannot throw here, as check_session_ack has already established the type. The
  // reference points into reply, which must stay unmoved until the fingerprint is last read below.
  const auto& ack = std::get<wires::SessionAck>(*reply);
  const crypto::Ed25519PublicKey& peer_device_key = checked->peer_device_key;

  auto shared = crypto::x25519_shared_secret(eph.secret.key(), checked->peer_eph);
  if (!shared) co_return std::unexpected(shared.error());
  // The private half has done its work once the shared secret exists; only the public half goes
  // into the outcome.
  eph.secret = crypto::SecretBytes();
  crypto::SecretBytes session_key =
      derive_session_key(shared->key(), session_id, request.own_device_key, peer_device_key);
  *shared = crypto::SecretBytes();

  // The probe takes ownership of the key it is given, so it gets a clone and the original is kept
  // for the outcome.
  if (auto probed = co_await probe_handshake(*control, session_id, session_key.clone(), request.timeouts.probe_ack_wait);
      !probed) {
    co_return std::unexpected(probed.error());
  }

  std::string base_url = https_base_url(request.peer_data_addr);
  // This is the text whose decoded bytes were covered by the ack's signature, so the data client
  // is given the fingerprint the peer's device key signed.
  auto data = request.connector->connect(ack.tls_cert_fp, base_url);
  if (!data) co_return std::unexpected(data.error());

  CertHandshakeOutcome out;
  out.data = std::move(*data);
  out.control = std::move(control);
  out.session_id = session_id;
  out.session_key = std::move(session_key);
  // The device id is the SHA-256 of the peer's device key as 64 lowercase hex digits, so it
  // follows from the certified key and not from anything else the peer says.
  out.peer_device_id = crypto::hex_lower(crypto::sha256_digest(peer_device_key));
  out.peer_display_name = std::move(checked->peer_name);
  out.own_eph_pub = eph.public_key;
  out.peer_tls_fingerprint = ack.tls_cert_fp;
  out.data_base_url = std::move(base_url);
  co_return out;
}

}  // namespace qv::sessions
