/*
 * Decides which account keys may vouch for a peer's certificate, checks the certificate under
 * them, and makes the signed ephemeral key of a session. verify_peer_cert builds its key list from
 * the trust kind, tries the keys in order and passes the resulting body through the removed-device
 * check before returning it. The functions share no state.
 */
#include "core/services/nearby/kex/kex_trust.h"

#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/x25519.h"
#include "core/identity/key_id.h"
#include "core/services/nearby/errors/nearby_error.h"

namespace qv::nearby {

std::string_view kex_lane_name(const KexTrust& trust) {
  return trust.kind == KexTrust::Kind::Friend ? "friend" : "same-account";
}

crypto::Ed25519PublicKey kex_trust_key(const KexTrust& trust, const crypto::Ed25519PublicKey& own_account) {
  switch (trust.kind) {
    case KexTrust::Kind::OwnAccount: return own_account;
    case KexTrust::Kind::Friend: return trust.friend_key;
    case KexTrust::Kind::AccountKeys:
    case KexTrust::Kind::FirstAccountKey:
      // With an empty list the own account key stands in, so front() is not reached without an
      // element.
      return trust.keys.empty() ? own_account : trust.keys.front();
  }
  return own_account;
}

namespace detail_kex_trust {

Status refuse_removed_device(const KexTrust& trust, const identity::CertBody& cert) {
  if (trust.kind != KexTrust::Kind::AccountKeys) return {};
  // The set holds ids as text, so the device key is turned into its hex id before the lookup.
  if (trust.removed_devices.contains(identity::key_id_hex(cert.did))) {
    return nearby_fail(NearbyErrorKind::CertRefused, "rotation-heal: a device this account removed is never admitted");
  }
  return {};
}

}  // namespace detail_kex_trust

Result<VerifiedPeerCert> verify_peer_cert(const KexTrust& trust, const crypto::Ed25519PublicKey& own_account,
                                          const identity::SignedCertBody& envelope) {
  using detail_kex_trust::refuse_removed_device;
  std::vector<crypto::Ed25519PublicKey> keys;
  if (trust.kind == KexTrust::Kind::AccountKeys) {
    keys = trust.keys;
  } else {
    // The kinds other than AccountKeys put exactly one key in the list.
    keys.push_back(kex_trust_key(trust, own_account));
  }
  std::optional<QvError> last;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto body = identity::verify_device_cert(envelope, keys[i]);
    if (!body) {
      last = std::move(body.error());
      continue;
    }
    // A removed device ends the search at once; the remaining keys are not tried.
    if (auto s = refuse_removed_device(trust, *body); !s) return std::unexpected(std::move(s.error()));
    // The path tells the first key from a later one, not which: a match on the third of three keys
    // (i = 2) gives 1.
    return VerifiedPeerCert{std::move(*body), static_cast<std::uint8_t>(i == 0 ? 0 : 1), std::nullopt};
  }
  // `last` is set here: these kinds try one key, and reaching this line means it failed.
  // AccountKeys may have an empty list and no error, but does not get this far.
  if (trust.kind != KexTrust::Kind::AccountKeys) return std::unexpected(std::move(*last));
  auto body = identity::decode_cert_body(envelope.body);
  if (!body) return std::unexpected(std::move(body.error()));
  if (auto s = refuse_removed_device(trust, *body); !s) return std::unexpected(std::move(s.error()));
  return VerifiedPeerCert{std::move(*body), 2, envelope};
}

Result<KexEphemeral> new_kex_ephemeral(const KexCredentials& creds, const sessions::SessionId& session_id) {
  auto pair = crypto::generate_x25519_keypair();
  auto fp = sessions::decode_hex_key32(creds.tls_fingerprint);
  if (!fp) return nearby_fail(NearbyErrorKind::Kex, "our tlsCertFp not 32 bytes");
  const auto transcript = sessions::session_bind_transcript(session_id, pair.public_key, *fp);
  KexEphemeral out;
  out.signature = crypto::ed25519_sign(transcript, creds.signing_seed.key());
  out.public_key = pair.public_key;
  out.secret = std::move(pair.secret);
  return out;
}

}  // namespace qv::nearby
