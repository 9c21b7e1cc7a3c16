/*
 * Takes a new control line from its first message to the end of the receive. admit_incoming_hello
 * sorts that message by kind: some lines go to an optional route in the context, others are
 * refused, and a certificate hello passes the replay windows, then check_hello, then agree. Only
 * once the accepting ack is sent does run_admitted_receive arm the data plane, so a certificate
 * hello refused earlier leaves no session to clean up. The session key made in agree moves into
 * that call, which also derives the probe key from it.
 */
#include "core/services/sessions/receiver/admission/receiver_admission.h"

#include <boost/asio/this_coro.hpp>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/x25519.h"
#include "core/identity/cert/cert_envelope.h"
#include "core/identity/key_id.h"
#include "core/platform/runtime/run_blocking.h"
#include "core/platform/runtime/timeout.h"
#include "core/services/sessions/receiver/admission/hello_checks.h"
#include "core/services/sessions/receiver/probe_answer.h"
#include "core/services/sessions/receiver/receive_sink.h"
#include "core/services/sessions/receiver/receiver_log_internal.h"
#include "core/services/sessions/session_types/session_keys.h"
#include "core/transfer/session_error.h"

namespace qv::sessions {
namespace detail_receiver_admission {

namespace asio = boost::asio;
using detail_receiver_log::emit;

std::unexpected<QvError> refused(SessionErrorKind k, std::string text = {}) {
  return std::unexpected(session_error_into_core(SessionError(k, std::move(text))));
}

// Sets `accept` to false and leaves certificate, key, fingerprint and signature empty, so a
// refusal hands over nothing of this device's identity and gives no reason.
wires::ControlMessage refusing_ack(std::string session_id) {
  return wires::SessionAck{std::move(session_id), "", "", false, "", "", std::nullopt};
}

wires::ControlMessage kex_lane_refusal(std::string session_id) {
  return wires::SessionAck{std::move(session_id), "", "", false, "", "",
                           wires::SessionReject{"kex-lane-unsupported", std::nullopt}};
}

// The accepting ack and the session key, or the error to refuse with (and
// whether a refusing ack goes out first).
struct Agreement {
  wires::ControlMessage ack;
  crypto::SecretBytes session_key;
};
struct Refusal {
  QvError error;
  bool send_refusing_ack = false;
};

// Makes a new X25519 key pair on each call, so every session has its own ephemeral key. The shared
// secret goes into the session key together with the session id and both device keys.
std::expected<Agreement, Refusal> agree(const AdmissionContext& ctx, const VerifiedHello& v) {
  auto own = crypto::generate_x25519_keypair();
  auto secret = crypto::x25519_shared_secret(own.secret.key(), v.eph_pub);
  // A peer key that yields no shared secret is answered with a refusing ack. A malformed own
  // fingerprint, tested below, is a local fault and ends the line without one.
  if (!secret) return std::unexpected(Refusal{secret.error(), true});
  auto key = derive_session_key(secret->key(), v.session_id, ctx.own_device_public_key, v.device_pub);
  auto own_fp = decode_hex_key32(ctx.own_tls_fingerprint);
  if (!own_fp || ctx.own_tls_fingerprint.size() != 64) {
    return std::unexpected(Refusal{session_error_into_core(SessionError(SessionErrorKind::BadOwnTlsFingerprint, "receiver")),
                                   false});
  }
  // The same three-part transcript as the hello's, filled with this side's ephemeral key and
  // fingerprint. Signing the session id along with them ties the ack to this hello, so it does not
  // verify for another session.
  const auto transcript = session_bind_transcript(v.session_id, own.public_key, *own_fp);
  const auto sig = crypto::ed25519_sign(transcript, ctx.own_signing_key.key());
  wires::SessionAck ack{crypto::hex_lower(v.session_id),
                        identity::encode_cert_envelope(ctx.own_cert),
                        crypto::base64url_encode(own.public_key),
                        true,
                        ctx.own_tls_fingerprint,
                        crypto::base64url_encode(sig),
                        std::nullopt};
  return Agreement{std::move(ack), std::move(key)};
}

// Every check of a certificate hello before the key exchange.
std::expected<VerifiedHello, Refusal> check_hello(AdmissionContext& ctx, const wires::SessionHello& hello) {
  const auto now = std::int64_t(ctx.clock->mono_ms());
  auto window = ctx.registries->current_transition_window(now);
  // The deadline is tested again inside with a second clock reading, so a window that runs out
  // between the two calls no longer admits an old-key certificate.
  auto verified = window ? verify_hello_cert_windowed(hello, ctx.account_public_key, *window,
                                                      std::int64_t(ctx.clock->mono_ms()))
                         : verify_hello_cert(hello, ctx.account_public_key);
  if (!verified) return std::unexpected(Refusal{verified.error(), true});
  const auto device_id = identity::key_id_hex(verified->device_pub);
  // Runs after verification because the id is computed from the certificate's key, which counts
  // only once the account's and the hello's signatures hold. A null `revoked` skips the check.
  if (ctx.revoked && ctx.revoked->contains(device_id)) {
    emit(log::Level::Warn, "refusing a REVOKED same-account device (Spec 2 §5)", {"device", device_id.substr(0, 16)});
    return std::unexpected(Refusal{session_error_into_core(SessionError(SessionErrorKind::DeviceRevoked)), true});
  }
  return std::move(*verified);
}

// Drops the send's outcome so that the caller returns its own refusal reason even when the peer
// has already gone. `control` is a reference, so the caller's shared pointer must live until the
// await ends.
asio::awaitable<Status> send_ignoring(ports::ControlTransport& control, wires::ControlMessage msg) {
  (void)co_await control.send(std::move(msg));
  co_return Status{};
}

// Arms the data plane for an admitted same-account receive and runs its
// control loop until it ends.
}  // namespace detail_receiver_admission

// The shared pointers, sender and key are taken by value: they live in the coroutine frame and so
// last across the await.
boost::asio::awaitable<Status> run_admitted_receive(std::shared_ptr<AdmissionContext> ctx,
                                             std::shared_ptr<ports::ControlTransport> control, AdmittedSender v,
                                             crypto::SecretBytes session_key) {
  const std::string device_id = identity::key_id_hex(v.device_key);
  const transfer::SessionIdBytes sid = v.session_id;
  // Key, owner and sink are all set before the control loop starts, each filed under `sid`, which
  // the final cleanup uses too.
  ctx->data->register_session(sid, v.sender_eph);
  ctx->data->set_transfer_key(sid, session_key.key());
  ctx->data->set_session_owner(sid, device_id);
  auto record = std::make_shared<ReceiveSessionRecord>(
      ctx->current_download_dir ? ctx->current_download_dir() : ctx->download_dir, sid, ctx->listener);
  ctx->registries->put_session(record);
  std::shared_ptr<ReceiveHistory> history;
  if (ctx->make_history) {
    std::optional<std::string> account;
    if (!ctx->account_id.empty()) account = ctx->account_id;
    history = ctx->make_history(record->session_id_text, device_id, account, v.name);
  }
  ctx->data->set_event_sink(sid, std::make_shared<ReceiveSink>(record, history, ctx->receive_override,
                                                               ReceiveSinkDeps{ctx->clock, {}}));
  ReceiveLoopInputs in;
  in.control = control;
  in.record = record;
  in.history = history;
  in.peer_device_id = device_id;
  in.committed = [data = ctx->data, sid](const transfer::FileId& f) { return data->committed_offsets(sid, f); };
  // The shared pointer keeps the lambda copyable while all copies use one probe key, derived once.
  in.answer_probe = [probe_key = std::make_shared<crypto::SecretBytes>(derive_probe_key(session_key.key()))](
                        const wires::ProbeProof& p) { return answer_session_probe(p, *probe_key); };
  in.lan_candidates = ctx->lan_candidates;
  in.hooks = ctx->loop_hooks;
  if (ctx->midsession_webrtc) in.webrtc_answerer = ctx->midsession_webrtc(sid);
  in.bounds = ctx->bounds;
  in.clock = ctx->clock;
  Status result = co_await receiver_control_loop(std::move(in));
  // Ending a session closes and removes a partial file per announced file
  // (up to 4,096): tens of milliseconds the runtime's other tasks, the next
  // session's hello among them, must not wait behind.
  run_blocking([&] { ctx->registries->finish_receive_session(*ctx->data, sid); });
  co_return result;
}

void RevokedDevices::add(std::string device_id) {
  std::lock_guard lock(mu_);
  ids_.insert(std::move(device_id));
}

// The lock is released before `live_` runs, so that callback may take locks of its own or call
// `add` without deadlock. `live_` itself needs no lock because only the constructor sets it.
bool RevokedDevices::contains(const std::string& device_id) const {
  {
    std::lock_guard lock(mu_);
    if (ids_.contains(device_id)) return true;
  }
  return live_ && live_(device_id);
}

boost::asio::awaitable<Status> admit_incoming_hello(std::shared_ptr<AdmissionContext> ctx,
                                                    std::shared_ptr<ports::ControlTransport> control) {
  using namespace detail_receiver_admission;
  // The result has two layers: an empty outer value means the wait ran out, an inner error means
  // the transport failed. Both are tested before the message is taken out.
  auto first = co_await with_timeout(ctx->bounds.admission_line_wait, control->recv());
  if (!first) {
    co_return fail(ErrorKind::Transport, "control recv timed out waiting for peer (silent peer / stalled link)");
  }
  if (!*first) co_return std::unexpected(first->error());
  wires::ControlMessage line = std::move(**first);
  std::optional<wires::SealSaltAdv> lead;
  // Copied out because `line` is overwritten by the next message. Only one advert is passed over:
  // a second in a row falls through to "expected session-hello".
  if (auto* salt = std::get_if<wires::SealSalt>(&line)) lead = salt->payload;
  if (lead) {
    // The dialler's seal-salt advert leads its line; the session's own
    // opening line follows.
    auto next = co_await with_timeout(ctx->bounds.admission_line_wait, control->recv());
    if (!next) {
      co_return fail(ErrorKind::Transport, "control recv timed out waiting for peer (silent peer / stalled link)");
    }
    if (!*next) co_return std::unexpected(next->error());
    line = std::move(**next);
  }
  if (std::holds_alternative<wires::ClipboardHello>(line)) {
    if (!ctx->clipboard_route) co_return refused(SessionErrorKind::ClipboardUnsupported);
    co_return co_await ctx->clipboard_route(std::move(control));
  }
  if (auto* cands = std::get_if<wires::Candidates>(&line)) {
    if (!ctx->nearby_route) {
      co_return refused(SessionErrorKind::Candidates, "candidates line on a non-Nearby receiver");
    }
    wires::Candidates exchange = std::move(*cands);
    co_return co_await ctx->nearby_route(std::move(lead), std::move(exchange), std::move(control));
  }
  if (std::holds_alternative<wires::RosterSync>(line)) {
    // Anyone on the network can open this line; a roster change only ever
    // travels inside an authenticated session.
    co_return refused(SessionErrorKind::Admission, "roster-sync refused on an unauthenticated control line");
  }
  auto* hello_ptr = std::get_if<wires::SessionHello>(&line);
  if (!hello_ptr) co_return refused(SessionErrorKind::Protocol, "expected session-hello");
  const wires::SessionHello hello = *hello_ptr;

  // No cert-KEX responder and no nearby driver serve on this receiver.
  if (hello.kex && !hello.device_cert.empty() && hello.tier && ctx->kex_route) {
    co_return co_await ctx->kex_route(hello, control);
  }
  if (hello.kex && !hello.device_cert.empty() && hello.tier) {
    emit(log::Level::Warn, "refusing a cert-KEX hello: no cert-KEX responder is armed on this receiver (sweep F3)",
         {"session", hello.session_id.substr(0, 8)});
    // Echoes the session id as received, since it has not been decoded yet. The reject reason sets
    // this refusal apart from a plain refusing ack.
    co_await send_ignoring(*control, kex_lane_refusal(hello.session_id));
    co_return refused(SessionErrorKind::NoCertKexResponder);
  }
  const auto sid = decode_hex_id16(hello.session_id);
  if (sid) {
    // The first window is only queried, while the second also records the id, so a repeat of the
    // same id is refused. Recording precedes the certificate checks: a hello that fails them has
    // still used up its id, and a retry needs a new one.
    if (ctx->registries->driver_window.recently_seen(*sid) || !ctx->registries->hello_window.check_and_record(*sid)) {
      co_return refused(SessionErrorKind::HelloReplay);
    }
  }
  if (hello.device_cert.empty() && ctx->certless_route) {
    co_return co_await ctx->certless_route(hello, std::move(lead), std::move(control));
  }
  if (hello.device_cert.empty()) {
    co_return refused(SessionErrorKind::Admission, "certless session-hello but receiver is not Nearby-enabled");
  }
  // Past this point the id is known to have decoded, which the `*sid` uses below rely on.
  if (!sid) co_return refused(SessionErrorKind::BadSessionId);

  auto checked = check_hello(*ctx, hello);
  if (!checked) {
    co_await send_ignoring(*control, refusing_ack(crypto::hex_lower(*sid)));
    co_return std::unexpected(checked.error().error);
  }
  auto agreed = agree(*ctx, *checked);
  if (!agreed) {
    if (agreed.error().send_refusing_ack) co_await send_ignoring(*control, refusing_ack(crypto::hex_lower(*sid)));
    co_return std::unexpected(agreed.error().error);
  }
  wires::ControlMessage ack = std::move(agreed->ack);
  if (auto s = co_await control->send(std::move(ack)); !s) co_return s;
  AdmittedSender who{checked->session_id, checked->eph_pub, checked->device_pub, checked->cert.name};
  co_return co_await run_admitted_receive(ctx, control, std::move(who), std::move(agreed->session_key));
}

}  // namespace qv::sessions
