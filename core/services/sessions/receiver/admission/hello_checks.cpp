/*
 * Turns a session-hello into a VerifiedHello by proving two links: an account key vouches for the
 * certificate, and the device key in that certificate signed the hello's session id, ephemeral key
 * and TLS fingerprint. Both certificate entry points end in verify_hello_keys, which checks the
 * second link alone. They differ in which account key may vouch: a single one, or a new key with
 * the old one as a time-limited fallback.
 */
#include "core/services/sessions/receiver/admission/hello_checks.h"

#include <algorithm>

#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/ed25519_point.h"
#include "core/identity/cert/cert_envelope.h"
#include "core/identity/cert/device_cert.h"

namespace qv::sessions {

Result<VerifiedHello> verify_hello_keys(const wires::SessionHello& hello, const identity::CertBody& cert) {
  VerifiedHello v;
  auto eph = decode_b64_32(hello.eph_pub);
  if (!eph) return fail(ErrorKind::CertInvalid, "bad eph_pub");
  auto sid = decode_hex_id16(hello.session_id);
  if (!sid) return fail(ErrorKind::CertInvalid, "bad session id");
  auto fp = decode_hex_key32(hello.tls_cert_fp);
  if (!fp) return fail(ErrorKind::CertInvalid, "bad tlsCertFp");
  auto sig = decode_b64url_sig64(hello.eph_sig);
  if (!sig) return fail(ErrorKind::CertInvalid, "bad eph_sig");
  const auto transcript = session_bind_transcript(*sid, *eph, *fp);
  // Tested apart from the signature so that a key which is no curve point reports its own error.
  if (!crypto::ed25519_point_decodes(cert.did)) return fail(ErrorKind::CertInvalid, "cert did not a valid point");
  if (!crypto::ed25519_verify_strict(cert.did, transcript, *sig)) {
    return fail(ErrorKind::CertInvalid, "eph_sig verification failed");
  }
  v.eph_pub = *eph;
  v.session_id = *sid;
  v.tls_fp = *fp;
  v.device_pub = cert.did;
  v.cert = cert;
  return v;
}

Result<VerifiedHello> verify_hello_cert(const wires::SessionHello& hello, const crypto::Ed25519PublicKey& account_key) {
  auto env = identity::decode_cert_envelope(hello.device_cert);
  if (!env) return std::unexpected(env.error());
  auto cert = identity::verify_device_cert(*env, account_key);
  if (!cert) return std::unexpected(cert.error());
  return verify_hello_keys(hello, *cert);
}

Result<VerifiedHello> verify_hello_cert_windowed(const wires::SessionHello& hello, const crypto::Ed25519PublicKey& new_key,
                                                 const TransitionWindow& window, std::int64_t now_ms) {
  auto env = identity::decode_cert_envelope(hello.device_cert);
  if (!env) return std::unexpected(env.error());
  auto cert = identity::verify_device_cert(*env, new_key);
  if (!cert) {
    // The deadline is exclusive: with `deadline_ms` 60,000, a hello at 59,999 still tries the old
    // key, while one at 60,000 gets the new key's error.
    if (now_ms >= window.deadline_ms) return std::unexpected(cert.error());
    auto old = identity::verify_device_cert(*env, window.old_account_key);
    if (!old) return std::unexpected(old.error());
    // Comes before the roster lookup, so the removed device is refused even when the kept list
    // names it.
    if (old->did == window.removed_device_key) {
      return fail(ErrorKind::CertInvalid, "removed device cert rejected (transition window)");
    }
    // An unset roster reads as an empty one and admits no old-key device.
    const auto& kept = window.kept_devices.value_or(std::vector<crypto::Ed25519PublicKey>{});
    if (std::find(kept.begin(), kept.end(), old->did) == kept.end()) {
      return fail(ErrorKind::CertInvalid, "old-key cert device not in kept roster (transition window)");
    }
    cert = std::move(old);
  }
  return verify_hello_keys(hello, *cert);
}

}  // namespace qv::sessions
