/*
 * Sends one signed hello over a control wire, resends it until an ack for the same session
 * arrives, and turns that ack into a session key and the peer's identity. The run makes an
 * ephemeral key, builds the hello once, and then loops over sends and timed receives. Leftover
 * lines of other sessions are skipped up to a limit that holds for the whole run. The first ack
 * with the right id goes to finish_kex_from_ack, whose result ends the run, good or bad.
 */
#include "core/services/nearby/kex/kex_initiator.h"

#include <fmt/format.h>

#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/ed25519_point.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/x25519.h"
#include "core/identity/cert/cert_envelope.h"
#include "core/obs/log.h"
#include "core/services/nearby/errors/nearby_error.h"
#include "core/services/nearby/nearby_log_internal.h"
#include "core/services/sessions/guidance/service/timed_recv.h"
#include "core/wires/control/control_kind.h"

namespace qv::nearby {

namespace detail_kex_initiator {

// Folds only the ASCII letters, so the result does not depend on the locale. "AB" equals "ab",
// while "ab" and "abc" differ by length before a character is read.
bool same_id(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Callers pass only the end of the message. The "same-account KEX: " prefix is added further down,
// so repeating it here would print it twice.
std::unexpected<QvError> kex_fail(std::string text) { return nearby_fail(NearbyErrorKind::Kex, std::move(text)); }

// The peer's refusal, by its reject detail.
QvError refusal_error(const wires::SessionAck& ack, const KexTrust& trust) {
  // The reason strings are matched exactly and must stay the same as those the responder's side
  // sends, such as the one in tier_mismatch_reject.
  if (ack.reject && ack.reject->reason == "tier-mismatch") {
    const std::string served =
        ack.reject->tier ? std::string(wires::peer_tier_json_text(*ack.reject->tier)) : std::string("a lane it did not disclose");
    return nearby_error_to_core_error(nearby_error(NearbyErrorKind::TrustLaneMismatch, std::string(kex_trust_lane(trust)), served));
  }
  if (ack.reject && ack.reject->reason == "kex-lane-unsupported") {
    return nearby_error_to_core_error(nearby_error(NearbyErrorKind::NoKexResponder));
  }
  // An ack without a reject, or with a reason not matched above, ends up here, so an unfamiliar
  // reason still gives a plain refusal.
  return nearby_error_to_core_error(
      nearby_error(NearbyErrorKind::Kex, "peer rejected same-account session (different account / cert invalid)"));
}

}  // namespace detail_kex_initiator
using namespace detail_kex_initiator;

// The signature in eph was made over a session id, the ephemeral key and the fingerprint.
// session_id and creds must therefore be the ones eph was made with, or the peer's check fails.
wires::SessionHello kex_hello(const KexCredentials& creds, const KexEphemeral& eph, const sessions::SessionId& session_id,
                              const KexTrust& trust, const std::optional<std::string>& transfer_id) {
  wires::SessionHello h;
  h.session_id = crypto::hex_lower(session_id);
  h.device_cert = identity::encode_cert_envelope(creds.self_cert);
  h.eph_pub = crypto::base64url_encode(eph.public_key);
  h.tls_cert_fp = creds.tls_fingerprint_hex;
  h.eph_sig = crypto::base64url_encode(eph.signature);
  h.kex = true;
  // Only FriendTrust asks for the friend lane; the other kinds of trust all name the same-account
  // tier.
  h.tier = std::holds_alternative<FriendTrust>(trust) ? wires::PeerTier::Friend : wires::PeerTier::SameAccount;
  h.compat = 2;
  h.transfer_id = transfer_id;
  return h;
}

// The order of the checks decides which error is reported: refusal, certificate, ephemeral key,
// fingerprint, device key, signature. No key is derived until all of them have passed.
Result<KexOutcome> finish_kex_from_ack(const wires::SessionAck& ack, const KexCredentials& creds, const KexEphemeral& eph,
                                       const sessions::SessionId& session_id, const KexTrust& trust) {
  // This has to come first, because a refusal leaves the certificate and keys empty and would
  // otherwise be reported as a decoding error.
  if (!ack.accept) return std::unexpected(refusal_error(ack, trust));
  auto envelope = identity::decode_cert_envelope(ack.device_cert);
  if (!envelope) return std::unexpected(std::move(envelope.error()));
  auto verified = verify_peer_cert(trust, creds.account_public, *envelope);
  if (!verified) return std::unexpected(std::move(verified.error()));
  auto peer_eph = sessions::decode_b64_32(ack.eph_pub);
  if (!peer_eph) return kex_fail("bad ack eph_pub");
  auto peer_fp = sessions::decode_hex_key32(ack.tls_cert_fp);
  if (!peer_fp) return kex_fail("bad ack tlsCertFp");
  // Uses our own session id and not the ack's text, so a signature made for another session does
  // not verify here, and the letter case of the ack's id does not matter.
  const auto transcript = sessions::session_bind_transcript(session_id, *peer_eph, *peer_fp);
  const crypto::Ed25519PublicKey peer_device = verified->body.did;
  // Tells a device key that is not a curve point apart from a signature that does not match.
  if (!crypto::ed25519_point_decodes(peer_device)) return kex_fail("ack did invalid");
  auto sig = sessions::decode_b64url_sig64(ack.eph_sig);
  if (!sig) return kex_fail("bad ack eph_sig");
  if (!crypto::ed25519_verify_strict(peer_device, transcript, *sig)) return kex_fail("ack eph_sig verification failed");
  auto shared = crypto::x25519_shared_secret(eph.secret.key(), *peer_eph);
  if (!shared) return std::unexpected(std::move(shared.error()));
  KexOutcome out;
  out.session_key = sessions::derive_session_key(shared->key(), session_id, creds.device_public, peer_device);
  out.trust_path = verified->path;
  out.kept = std::move(verified->kept);
  out.peer_name = verified->body.name;
  out.peer_type = verified->body.type;
  out.peer_tls_fingerprint = ack.tls_cert_fp;
  out.peer_device_key = peer_device;
  out.session_id = session_id;
  out.own_eph_pub = eph.public_key;
  return out;
}

// The request is taken by value, so the coroutine's frame keeps the wire and credentials alive
// across each suspension.
boost::asio::awaitable<Result<KexOutcome>> run_same_account_kex_initiator(KexInitiatorRequest req) {
  const KexCredentials& creds = *req.credentials;
  auto eph = new_kex_ephemeral(creds, req.session_id);
  // The key material's refusal, told as this exchange's.
  if (!eph) co_return nearby_fail(NearbyErrorKind::Kex, eph.error().text);
  wires::SessionHello hello = kex_hello(creds, *eph, req.session_id, req.trust, req.transfer_id);
  if (req.bend_hello) req.bend_hello(hello);
  // Read after bend_hello ran, so acks are matched against the id that really went out.
  const std::string own_id = hello.session_id;
  const std::uint32_t max_hellos = req.wire->is_lan() ? req.bounds.lan_hellos : req.bounds.other_hellos;
  // These counters and the salt flag sit outside the send loop, so a resend does not reset them
  // and the limits hold for the run as a whole.
  std::uint32_t sent = 0;
  std::uint32_t foreign_acks = 0;
  std::uint32_t sealed_frames = 0;
  bool salt_consumed = false;
  const WaitClock& clock = *req.clock;

  while (sent < max_hellos) {
    ++sent;
    // A copy is sent and the original kept. Each resend carries the same ephemeral key, so a late
    // ack to the first hello still completes the exchange after the second went out.
    wires::ControlMessage line = hello;
    Status sent_ok = co_await req.wire->send(std::move(line));
    if (!sent_ok) co_return std::unexpected(std::move(sent_ok.error()));
    for (;;) {
      // The deadline is set anew for each receive, so a skipped line restarts the wait. With the
      // default limits at most 8 acks, 8 sealed frames and one salt can be skipped, so the run
      // still ends.
      const std::uint64_t deadline = clock.mono_ms() + static_cast<std::uint64_t>(req.bounds.ack_wait.count());
      auto got = co_await sessions::guidance::recv_before(*req.wire, clock, deadline);
      // An empty result means that time ran out. A wire failure is the inner error handled next,
      // and it ends the run without a resend.
      if (!got) break;  // resend
      if (!*got) {
        log::warn(kNearbyLog, "kex initiator: the anchor wire failed while awaiting the session-ack",
                  {{"err", debug_qv_error(got->error())}});
        co_return std::unexpected(std::move(got->error()));
      }
      wires::ControlMessage msg = std::move(**got);
      if (auto* ack = std::get_if<wires::SessionAck>(&msg)) {
        if (same_id(ack->session_id, own_id)) co_return finish_kex_from_ack(*ack, creds, *eph, req.session_id, req.trust);
        // Counts first and compares after: with a limit of 8, the eighth foreign ack is skipped
        // and the ninth fails.
        if (++foreign_acks > req.bounds.foreign_limit) {
          co_return kex_fail(fmt::format("peer kept answering with a session-ack for another session id (last {}, ours {})",
                                         ack->session_id, own_id));
        }
        log::debug(kNearbyLog, "kex initiator: skipped a session-ack minted for another session id");
        continue;
      }
      // Only the first salt is let through. A second one matches no branch here and ends the run
      // as an unexpected message.
      if (std::holds_alternative<wires::SealSalt>(msg) && !salt_consumed) {
        salt_consumed = true;
        log::debug(kNearbyLog, "kex initiator: consumed the LAN anchor's leading seal-salt advert reply");
        continue;
      }
      if (std::holds_alternative<wires::Sealed>(msg)) {
        if (++sealed_frames > req.bounds.foreign_limit) {
          co_return kex_fail(fmt::format("peer wire is still serving a previous session ({} sealed frames, no session-ack)",
                                         sealed_frames));
        }
        log::debug(kNearbyLog, "kex initiator: skipped a sealed frame from the peer's previous session");
        continue;
      }
      co_return kex_fail(fmt::format("expected session-ack, got {}",
                                     wires::control_kind_tag(wires::control_message_kind(msg))));
    }
  }
  co_return kex_fail(std::string(kNoSessionAckAfterRetransmits) + " (peer never subscribed)");
}

}  // namespace qv::nearby
