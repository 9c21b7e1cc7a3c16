/*
 * Turns trust, credentials and shared secrets into what a key exchange needs: a checked peer
 * certificate, a signed ephemeral key and the transfer keys. A trust is first reduced to a list of
 * keys and a flag for keeping an unverified certificate, and the check then works from that plan
 * alone, apart from the removed-device test. The transfer keys come from HKDF in two steps,
 * extract and then expand, with the session's own values mixed in.
 */
#include "core/services/nearby/key_material.h"

#include <algorithm>

#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hkdf.h"
#include "core/domain/crypto/labels.h"
#include "core/domain/crypto/random.h"
#include "core/domain/crypto/sha256.h"
#include "core/domain/crypto/x25519.h"
#include "core/identity/key_id.h"

namespace qv::nearby {
namespace detail_key_material {

// What a trust comes down to: the keys in the order they are tried, and what happens when none of
// them verifies.
struct KeysToTry {
  std::vector<crypto::Ed25519PublicKey> keys;
  // When false, `keys` must not be empty: the check then reports the last key's error, which
  // exists only if a key was tried.
  bool keep_unverified = false;
};

KeysToTry keys_to_try(const KexTrust& trust, const crypto::Ed25519PublicKey& own) {
  // The return type is spelled out because the branches return braced lists, from which none can
  // be deduced.
  return std::visit(
      [&](const auto& t) -> KeysToTry {
        using T = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<T, OwnAccountTrust>) return {{own}, false};
        if constexpr (std::is_same_v<T, FriendTrust>) return {{t.account_pub}, false};
        if constexpr (std::is_same_v<T, AccountKeysTrust>) return {t.keys, true};
        if constexpr (std::is_same_v<T, FirstAccountKeyTrust>) return {{t.keys.empty() ? own : t.keys.front()}, false};
      },
      trust);
}

}  // namespace detail_key_material

std::string_view kex_trust_lane(const KexTrust& trust) {
  return std::holds_alternative<FriendTrust>(trust) ? "friend" : "same-account";
}

// Takes the body by value and hands it back on success, so a caller moves it through the check and
// goes on with the result.
Result<identity::CertBody> refuse_removed_device(const KexTrust& trust, identity::CertBody body) {
  const auto* keys = std::get_if<AccountKeysTrust>(&trust);
  if (keys && keys->removed.contains(identity::key_id_hex(body.did))) {
    return fail(ErrorKind::CertInvalid, "rotation-heal: a device this account removed is never admitted");
  }
  return body;
}

Result<VerifiedPeerCert> verify_peer_cert(const KexTrust& trust, const crypto::Ed25519PublicKey& own_account_pub,
                                          const identity::SignedCertBody& cert) {
  const auto plan = detail_key_material::keys_to_try(trust, own_account_pub);
  std::optional<QvError> last;
  for (std::size_t i = 0; i < plan.keys.size(); ++i) {
    auto body = identity::verify_device_cert(cert, plan.keys[i]);
    if (!body) {
      last = std::move(body.error());
      continue;
    }
    auto kept = refuse_removed_device(trust, std::move(*body));
    if (!kept) return std::unexpected(std::move(kept.error()));
    // Index 0 is FirstKey and a higher index LaterKey, so the order of the caller's list decides
    // the path reported.
    return VerifiedPeerCert{std::move(*kept), i == 0 ? CertTrustPath::FirstKey : CertTrustPath::LaterKey, std::nullopt};
  }
  if (!plan.keep_unverified) return std::unexpected(std::move(*last));
  // Decoding reads the fields without a signature check; the body is needed here for its device
  // id, so that a removed device is refused on this path too.
  auto body = identity::decode_cert_body(cert.body);
  if (!body) return std::unexpected(std::move(body.error()));
  auto kept = refuse_removed_device(trust, std::move(*body));
  if (!kept) return std::unexpected(std::move(kept.error()));
  return VerifiedPeerCert{std::move(*kept), CertTrustPath::Unverified, cert};
}

Result<KexEphemeral> new_kex_ephemeral(const KexCredentials& creds, const sessions::SessionId& session_id) {
  KexEphemeral out;
  out.secret = crypto::random_secret(crypto::kKeySize);
  // The public half is derived from the random secret, so the two belong together by construction.
  out.public_key = crypto::x25519_public_key(out.secret.key());
  auto fp = sessions::decode_hex_key32(creds.tls_fingerprint_hex);
  if (!fp) return fail(ErrorKind::Protocol, "our tlsCertFp not 32 bytes");  // the secret is wiped with `out`
  // The signature covers the session id, the new key and the fingerprint; change one of them and
  // it no longer verifies.
  const auto transcript = sessions::session_bind_transcript(session_id, out.public_key, *fp);
  out.signature = crypto::ed25519_sign(transcript, creds.device_seed.key());
  return out;
}

crypto::SecretBytes derive_nearby_transfer_key(crypto::KeyView shared_secret, const sessions::SessionId& session_id,
                                               crypto::KeyView binding_value) {
  // With the session id as salt, the same shared secret gives another key in another session.
  const crypto::SecretBytes prk = crypto::hkdf_sha256_extract(crypto::ByteView(session_id), shared_secret);
  const std::string_view label = crypto::labels::kNearbyTransfer;
  crypto::Bytes info(label.begin(), label.end());
  info.insert(info.end(), binding_value.begin(), binding_value.end());
  return crypto::hkdf_sha256_expand(prk.key(), info, crypto::kKeySize);
}

crypto::SecretBytes cert_link_transfer_key(crypto::KeyView shared_secret, const crypto::ByteArray<16>& salt,
                                           const crypto::ByteArray<32>& device_a, const crypto::ByteArray<32>& device_b) {
  auto da = crypto::sha256_digest(device_a);
  // Example: if device_a's digest starts with 9f and device_b's with 10, they are swapped and the
  // info becomes label, 10.., 9f... The other end passes them the other way round, swaps nothing
  // and gets the same bytes.
  auto db = crypto::sha256_digest(device_b);
  // Big-endian order is byte order; equal digests keep the first device first.
  if (std::lexicographical_compare(db.begin(), db.end(), da.begin(), da.end())) std::swap(da, db);
  crypto::Bytes info(crypto::labels::kCertLinkTransfer.begin(), crypto::labels::kCertLinkTransfer.end());
  info.insert(info.end(), da.begin(), da.end());
  info.insert(info.end(), db.begin(), db.end());
  auto prk = crypto::hkdf_sha256_extract(crypto::ByteView(salt), crypto::ByteView(shared_secret.data(), shared_secret.size()));
  return crypto::hkdf_sha256_expand(prk.key(), info, 32);
}

void note_session_seen(sessions::ReplayTable& guard, const sessions::SessionId& session_id) { guard.note(session_id); }

// Takes the table as const: asking leaves no record, so the id has to be noted separately to be
// recognised later.
bool recently_seen_session(const sessions::ReplayTable& guard, const sessions::SessionId& session_id) {
  return guard.recently_seen(session_id);
}

}  // namespace qv::nearby
