/*
 * Answers a hello on a control lane: checks it under the chosen trust, agrees on the session key,
 * and sends back an accepting ack or a refusal. same_account_kex_responder drives the run and
 * calls check_kex_hello before it makes any key of its own. The key is derived before the ack is
 * sent, and the outcome is returned only if that send succeeded. The refusal and tier helpers
 * build the negative answers, whose reason strings the initiator matches by text.
 */
#include "core/services/nearby/kex/kex_responder.h"

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/x25519.h"
#include "core/identity/cert/cert_envelope.h"
#include "core/services/nearby/errors/nearby_error.h"
#include "core/services/sessions/receiver/admission/hello_checks.h"

namespace qv::nearby {

namespace detail_kex_responder {

// The id comes from the lane's session and not from the hello, and the certificate, keys and
// signature stay empty.
wires::SessionAck refusal_ack(const sessions::SessionId& session_id, std::optional<wires::SessionReject> reject) {
  return wires::SessionAck{crypto::hex_lower(session_id), "", "", false, "", "", std::move(reject)};
}

// The one key a hello is checked under for a trust other than AccountKeys.
crypto::Ed25519PublicKey kex_trust_key(const KexTrust& trust, const crypto::Ed25519PublicKey& own_account) {
  // For a friend, the certificate must come from the friend's account, so our own account key
  // plays no part.
  if (const auto* f = std::get_if<FriendTrust>(&trust)) return f->account_pub;
  if (const auto* first = std::get_if<FirstAccountKeyTrust>(&trust)) {
    // Only the first key counts here. An empty list falls back to our own account, so keys {A, B}
    // give A and {} gives ours.
    return first->keys.empty() ? own_account : first->keys.front();
  }
  return own_account;
}

}  // namespace detail_kex_responder
using namespace detail_kex_responder;

// AccountKeysTrust goes through verify_peer_cert, which can also report an unverified path; the
// other kinds of trust are checked against the single key from kex_trust_key. Either way the
// hello's keys must have been checked on success, because the responder then uses eph_pub without
// testing the decode again.
Result<std::pair<identity::CertBody, CertTrustPath>> check_kex_hello(const wires::SessionHello& hello,
                                                                    const KexCredentials& creds, const KexTrust& trust) {
  if (std::holds_alternative<AccountKeysTrust>(trust)) {
    auto envelope = identity::decode_cert_envelope(hello.device_cert);
    if (!envelope) return std::unexpected(std::move(envelope.error()));
    auto verified = verify_peer_cert(trust, creds.account_public, *envelope);
    if (!verified) return std::unexpected(std::move(verified.error()));
    auto keys = sessions::verify_hello_keys(hello, verified->body);
    if (!keys) return std::unexpected(std::move(keys.error()));
    return std::pair{std::move(verified->body), verified->path};
  }
  auto v = sessions::verify_hello_cert(hello, kex_trust_key(trust, creds.account_public));
  if (!v) return std::unexpected(std::move(v.error()));
  // A success against a single key is reported as FirstKey, for own-account and friend trust as
  // well.
  return std::pair{std::move(v->cert), CertTrustPath::FirstKey};
}

boost::asio::awaitable<Status> send_session_refusal(ports::ControlTransport& lane, const sessions::SessionId& session_id) {
  wires::ControlMessage no = refusal_ack(session_id, std::nullopt);
  co_return co_await lane.send(std::move(no));
}

// Used when the peer should learn why, for example with the result of tier_mismatch_reject; the
// plain refusal above leaves the reason out.
boost::asio::awaitable<Status> send_session_refusal_with_reason(ports::ControlTransport& lane,
                                                                const sessions::SessionId& session_id,
                                                                wires::SessionReject reject) {
  wires::ControlMessage no = refusal_ack(session_id, std::move(reject));
  co_return co_await lane.send(std::move(no));
}

// A result of nullopt means there is nothing to refuse, which includes a hello that names no tier.
// Otherwise the served tier is put in, and the initiator prints it as what the receiver serves.
std::optional<wires::SessionReject> tier_mismatch_reject(std::optional<wires::PeerTier> named, wires::PeerTier served) {
  if (!named || *named == served) return std::nullopt;
  return wires::SessionReject{"tier-mismatch", served};
}

std::optional<std::string_view> optional_tier_name(std::optional<wires::PeerTier> tier) {
  if (!tier) return std::nullopt;
  return wires::peer_tier_json_text(*tier);
}

std::string_view lane_tier_name(bool is_friend) { return is_friend ? "friend" : "same-account"; }

// Each failure is returned to the caller, but the peer hears of it only on some paths: a bad hello
// or a failed key agreement sends a refusal, while a failure to make our own ephemeral key sends
// nothing.
boost::asio::awaitable<Result<KexOutcome>> same_account_kex_responder(KexResponderRequest req) {
  const KexCredentials& creds = *req.credentials;
  auto checked = check_kex_hello(req.hello, creds, req.trust);
  // The result of sending the refusal is dropped on purpose, so that a wire error does not replace
  // the reason the hello failed.
  if (!checked) {
    (void)co_await send_session_refusal(*req.lane, req.session_id);
    co_return std::unexpected(std::move(checked.error()));
  }
  auto peer_eph = sessions::decode_b64_32(req.hello.eph_pub);  // checked above
  auto eph = new_kex_ephemeral(creds, req.session_id);
  // The key material's refusal, told as this exchange's.
  if (!eph) co_return nearby_fail(NearbyErrorKind::Kex, eph.error().text);
  // Done before the ack, so that a peer key the agreement rejects can still be answered with a
  // refusal and never follows an accept.
  auto shared = crypto::x25519_shared_secret(eph->secret.key(), *peer_eph);
  if (!shared) {
    (void)co_await send_session_refusal(*req.lane, req.session_id);
    co_return std::unexpected(std::move(shared.error()));
  }
  const crypto::Ed25519PublicKey peer_device = checked->first.did;
  KexOutcome out;
  // Our own device key goes first here, as it does on the initiator's side; both must arrive at
  // the same key.
  out.session_key = sessions::derive_session_key(shared->key(), req.session_id, creds.device_public, peer_device);
  wires::SessionAck ack{crypto::hex_lower(req.session_id),
                        identity::encode_cert_envelope(creds.self_cert),
                        crypto::base64url_encode(eph->public_key),
                        true,
                        creds.tls_fingerprint_hex,
                        crypto::base64url_encode(eph->signature),
                        std::nullopt};
  wires::ControlMessage yes = std::move(ack);
  Status sent = co_await req.lane->send(std::move(yes));
  // If the accept could not be sent, the key is given up with the outcome and the wire's error is
  // returned.
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  out.trust_path = checked->second;
  // check_kex_hello returns only the body and the path, so the envelope is decoded a second time
  // to be kept. Only AccountKeysTrust can lead here, since the other branch reports FirstKey.
  if (out.trust_path == CertTrustPath::Unverified) {
    auto envelope = identity::decode_cert_envelope(req.hello.device_cert);
    if (envelope) out.kept = std::move(*envelope);
  }
  out.peer_name = checked->first.name;
  out.peer_type = checked->first.type;
  // Stored in the peer's own spelling, so an upper-case fingerprint stays upper-case and later
  // comparisons have to allow for that.
  out.peer_tls_fingerprint = req.hello.tls_cert_fp;
  out.peer_device_key = peer_device;
  out.session_id = req.session_id;
  co_return out;
}

}  // namespace qv::nearby
