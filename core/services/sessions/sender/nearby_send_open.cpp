/*
 * Opens a send in two blocking steps: the first signs and sends a session-hello, the second waits
 * for the answer, checks it and turns it into a registered session. NearbyHelloSent carries the
 * session id, the transfer key and the control line between them, so the second step needs the
 * first one's result. Both directions are bound alike: a transcript of session id, ephemeral key
 * and TLS fingerprint is signed for the hello with our values, and the ack's signature is checked
 * against the peer's. The control line changes on the way, from bare to sealed to, with a standby,
 * a mirror of two wires.
 */
#include "core/services/sessions/sender/nearby_send_open.h"

#include "core/control_seal/sealed_control_transport.h"
#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/identity/key_id.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/services/nearby/key_material.h"
#include "core/services/nearby/mirror/control_mirror.h"
#include "core/services/nearby/send/same_account_send.h"
#include "core/services/sessions/sender/send_start.h"
#include "core/services/sessions/sender/sender_handshake.h"
#include "core/transfer/free_space.h"
#include "core/transfer/session_error.h"

namespace qv::sessions {
namespace detail_nearby_send_open {

// Converts a session error into the core error these functions return; failures made with `fail`
// are core errors from the start and don't pass through here.
std::unexpected<QvError> refused(SessionErrorKind k, std::string text) {
  return std::unexpected(session_error_into_core(SessionError(k, std::move(text))));
}

// The session's control after the answer: the sealed anchor and, beside it,
// the probe line under the same context. The answer itself is awaited on the
// anchor alone: the user may take longer to decide than a mirror lets a wire
// stay silent.
std::shared_ptr<ports::ControlTransport> session_control(std::shared_ptr<ports::ControlTransport> sealed_anchor,
                                                         std::shared_ptr<control_seal::ControlSealState> context,
                                                         const NearbyStandby& standby, const SessionTimeouts& timeouts) {
  // A null context means no seal step ran. The probe line then has nothing to be sealed under, so
  // it stays out and the anchor is returned as it came, even when a clock was given.
  if (!standby.clock || !context) return sealed_anchor;
  auto mirror = std::make_shared<nearby::ControlMirror>(std::move(sealed_anchor), standby.anchor_kind, *standby.clock,
                                                        nearby::mirror_bounds(timeouts));
  if (standby.probe_line) {
    // The wrapper reuses the context agreed on the anchor, so no second salt advert is awaited on
    // the probe line.
    mirror->admit(standby.probe_kind, std::shared_ptr<ports::ControlTransport>(
                                             control_seal::SealedControlTransport::over_context(
                                                 standby.probe_line, std::move(context), "nearby")));
  }
  return mirror;
}

// Answers both a first message of another kind and an advert whose payload does not decode.
constexpr std::string_view kSealDowngrade =
    "nearby seal downgrade blocked (W2-8): the receiver's leading seal-salt advert is missing — refusing to run the "
    "control plane in cleartext";

}  // namespace detail_nearby_send_open

Result<NearbyHelloSent> nearby_send_blocking(SendCore& core, NearbySendContext& c) {
  using namespace detail_nearby_send_open;
  // 32 bytes are 64 hex digits: a text of 63 or 65 is turned away before decoding, and the send
  // ends with nothing signed or sent.
  auto own_fp = c.own_tls_fingerprint.size() == 64 ? decode_hex_key32(c.own_tls_fingerprint) : std::nullopt;
  if (!own_fp) return std::unexpected(session_error_into_core(SessionError(SessionErrorKind::BadOwnTlsFingerprint, "sender")));
  const SessionBindTranscript transcript = session_bind_transcript(c.session_id, c.own_eph_pub, *own_fp);
  crypto::Ed25519Signature sig;
  {
    // The block ends the cloned seed's life right after signing, before the transfer key is
    // derived.
    crypto::SecretBytes seed = c.signing_key.clone();
    sig = crypto::ed25519_sign(transcript, seed.key());
  }
  // Stays on this side: the hello below carries the ephemeral public key, and the derived key
  // travels only in the returned struct.
  crypto::SecretBytes transfer_key = nearby::derive_nearby_transfer_key(c.shared_secret.key(), c.session_id, c.binding);

  wires::SessionHello hello;
  hello.session_id = crypto::hex_lower(c.session_id);
  hello.device_cert = "";
  hello.eph_pub = crypto::base64url_encode(c.own_eph_pub);
  hello.tls_cert_fp = c.own_tls_fingerprint;
  hello.eph_sig = crypto::base64url_encode(sig);
  hello.files = nearby::same_account_hello_build(c.files);
  hello.compat = 2;
  // Taking the line out makes the context good for one attempt. A second call finds a null line
  // and fails below, even if the first stopped at the missing runtime.
  std::shared_ptr<ports::ControlTransport> line = std::move(c.control);
  if (!line) return fail(ErrorKind::Internal, "nearby send without a control line");
  if (!core.runtime) return fail(ErrorKind::Internal, "no runtime for the send");
  wires::ControlMessage msg = std::move(hello);
  Status sent = core.runtime->block_on(line->send(std::move(msg)));
  if (!sent) return std::unexpected(std::move(sent.error()));
  NearbyHelloSent out;
  out.session_id = c.session_id;
  out.transfer_key = std::move(transfer_key);
  out.own_eph_pub = c.own_eph_pub;
  out.peer_data_addr = c.peer_data_addr;
  out.peer_device_key = c.peer_device_key;
  out.control = std::move(line);
  return out;
}

Result<std::string> check_nearby_ack(const wires::ControlMessage& reply, const SessionId& session_id,
                                     const crypto::Ed25519PublicKey& peer_device_key) {
  using namespace detail_nearby_send_open;
  using SK = SessionErrorKind;
  const auto* ack = std::get_if<wires::SessionAck>(&reply);
  if (!ack) return refused(SK::Protocol, "expected nearby session-ack");
  if (!ack->accept) {
    // A not-enough-space reject gets its own text, with a size the peer left out shown as 0. Any
    // other refusal, with or without a reason, becomes the plain decline.
    const auto& r = ack->reject;
    if (r && r->reason == wires::kNotEnoughSpace) {
      return fail(ErrorKind::Io, transfer::not_enough_space_text({r->need_bytes.value_or(0), r->free_bytes.value_or(0)}));
    }
    return fail(ErrorKind::Transport, "the transfer was declined: Peer");
  }
  auto peer_eph = decode_b64_32(ack->eph_pub);
  if (!peer_eph) return refused(SK::Protocol, "bad nearby ack eph_pub");
  auto peer_fp = ack->tls_cert_fp.size() == 64 ? decode_hex_key32(ack->tls_cert_fp) : std::nullopt;
  if (!peer_fp) return refused(SK::Protocol, "bad nearby ack tlsCertFp");
  auto sig = decode_b64url_sig64(ack->eph_sig);
  if (!sig) return refused(SK::Protocol, "bad nearby ack eph_sig");
  // Combines the session id we chose with the key and fingerprint from the ack, so a signature
  // made for another session or another certificate does not verify.
  const SessionBindTranscript transcript = session_bind_transcript(session_id, *peer_eph, *peer_fp);
  if (!crypto::ed25519_verify_strict(peer_device_key, transcript, *sig)) {
    return fail(ErrorKind::VerificationFailed, "session-hello eph_sig verification failed");
  }
  // Returned only now that the signature covers it, since the caller stores it as the peer's
  // fingerprint for the session.
  return ack->tls_cert_fp;
}

// Arguments are taken by value because the coroutine frame must own them across its suspensions.
boost::asio::awaitable<Result<NearbyAckOutcome>> nearby_await_ack(std::shared_ptr<ports::ControlTransport> line,
                                                                  NearbySealStep seal, SessionId session_id,
                                                                  crypto::SecretBytes transfer_key,
                                                                  crypto::Ed25519PublicKey peer_device_key,
                                                                  SessionTimeouts timeouts, NearbyStandby standby) {
  using namespace detail_nearby_send_open;
  using SK = SessionErrorKind;
  std::shared_ptr<control_seal::ControlSealState> sealed_under;
  // With an empty seal step the ack is read straight off the given line, and `sealed_under` stays
  // null, which later keeps `session_control` from building a mirror.
  if (seal) {
    auto first = co_await control_recv_timeout(*line, timeouts.hello_ack_wait);
    if (!first) co_return std::unexpected(std::move(first.error()));
    const auto* advert = std::get_if<wires::SealSalt>(&*first);
    // A receiver that answers in the clear is either old or someone in the
    // middle: never run the session's control plane unsealed.
    if (!advert) co_return refused(SK::Protocol, std::string(kSealDowngrade));
    auto decoded = guidance::decode_peer_seal_salt(advert->payload);
    if (!decoded) co_return refused(SK::Protocol, std::string(kSealDowngrade));
    auto context = seal(*decoded);
    if (!context) co_return std::unexpected(std::move(context.error()));
    // A second reference is kept before the context is moved into the wrapper below; sealing the
    // probe line needs it.
    sealed_under = *context;
    line = std::shared_ptr<ports::ControlTransport>(
        control_seal::SealedControlTransport::over_context(std::move(line), std::move(*context), "nearby"));
  }
  auto reply = co_await control_recv_timeout(*line, timeouts.consent_ttl);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto peer_tls = check_nearby_ack(*reply, session_id, peer_device_key);
  if (!peer_tls) co_return std::unexpected(std::move(peer_tls.error()));
  line = session_control(std::move(line), std::move(sealed_under), standby, timeouts);
  // The probe runs over the line the session will keep, mirror included, so a failure here ends
  // the send before any session exists.
  Status probed = co_await probe_handshake(*line, session_id, std::move(transfer_key), timeouts.probe_ack_wait);
  if (!probed) co_return std::unexpected(std::move(probed.error()));
  co_return NearbyAckOutcome{std::move(line), std::move(*peer_tls)};
}

Result<SendSessionHandle> open_nearby_send_session(SendCore& core, NearbySendContext& context, NearbyHelloSent sent,
                                                   NearbySealStep seal, NearbyStandby standby) {
  if (!core.runtime) return fail(ErrorKind::Internal, "no runtime for the send");
  // The handshake consumes its own clone of the key; the original is still needed as the session
  // key below.
  auto answered = core.runtime->block_on(nearby_await_ack(sent.control, std::move(seal), sent.session_id,
                                                          sent.transfer_key.clone(), sent.peer_device_key, core.timeouts,
                                                          std::move(standby)));
  if (!answered) return std::unexpected(std::move(answered.error()));
  CertHandshakeOutcome outcome;
  outcome.control = std::move(answered->line);
  outcome.session_id = sent.session_id;
  outcome.session_key = std::move(sent.transfer_key);
  // The hello carried no certificate, so the peer's id is derived from the device key that
  // verified the ack.
  outcome.peer_device_id = identity::key_id_hex(sent.peer_device_key);
  outcome.peer_display_name = context.peer_display_name;
  outcome.own_eph_pub = sent.own_eph_pub;
  outcome.peer_tls_fingerprint = std::move(answered->peer_tls_fingerprint);
  // Moved only after the answer has passed: on the error returns above, the release stays in the
  // caller's context.
  outcome.group_release = std::move(context.group_release);
  return new_sender_session(core, std::move(outcome), context.listener, sent.peer_data_addr);
}

}  // namespace qv::sessions
