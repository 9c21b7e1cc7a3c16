// The key material the nearby send and receive paths, both sides of the
// same-account key exchange and the friend ask share: the check of a peer's
// certificate under what the caller trusts, the refusal of devices the own
// account removed, the ephemeral key pair with its signed session-bind
// transcript, the nearby transfer key, and the session replay guard's two
// operations. The certificate envelope is identity's (cert_envelope.h), the
// transcript and the fixed-size field decoders are the sessions' own
// (session_keys.h). Pure functions, safe from any thread; every secret comes
// back as SecretBytes.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/identity/cert/cert_body.h"
#include "core/identity/cert/device_cert.h"
#include "core/services/sessions/receiver/replay_table.h"
#include "core/services/sessions/session_types/session_keys.h"

namespace qv::nearby {

// What the initiator of a key exchange verifies the peer's certificate under.
struct OwnAccountTrust {};
struct FriendTrust {
  std::string account;
  crypto::Ed25519PublicKey account_pub{};
};
struct AccountKeysTrust {  // every key tried; removed devices refused; unverified kept
  std::vector<crypto::Ed25519PublicKey> keys;
  std::set<std::string, std::less<>> removed;  // device ids, 64 lowercase hex
};
struct FirstAccountKeyTrust {  // the first key only (or the own key); no fallback
  std::vector<crypto::Ed25519PublicKey> keys;
  std::set<std::string, std::less<>> removed;
};
using KexTrust = std::variant<OwnAccountTrust, FriendTrust, AccountKeysTrust, FirstAccountKeyTrust>;

// "friend" for FriendTrust, "same-account" for the others.
std::string_view kex_trust_lane(const KexTrust& trust);

// How a peer's certificate was trusted.
enum class CertTrustPath : std::uint8_t { FirstKey = 0, LaterKey = 1, Unverified = 2 };
struct VerifiedPeerCert {
  identity::CertBody body;
  CertTrustPath path = CertTrustPath::FirstKey;
  // Unverified only: the envelope as received, for a later check under a
  // newer account key. Until then the peer is not authenticated.
  std::optional<identity::SignedCertBody> kept;
};

Result<VerifiedPeerCert> verify_peer_cert(const KexTrust& trust, const crypto::Ed25519PublicKey& own_account_pub,
                                          const identity::SignedCertBody& cert);
// Under AccountKeysTrust: CertInvalid "rotation-heal: a device this account
// removed is never admitted" when the body's device is in the removed set.
// Every other trust passes the body unchanged.
Result<identity::CertBody> refuse_removed_device(const KexTrust& trust, identity::CertBody body);

// This device's key-exchange credentials: what it signs and proves with.
// The seed is wiped when the credentials go.
struct KexCredentials {
  std::string tls_fingerprint_hex;  // 64 hex digits
  crypto::SecretBytes device_seed;  // 32 bytes
  identity::SignedCertBody self_cert;
  crypto::Ed25519PublicKey account_public{};
  crypto::Ed25519PublicKey device_public{};
  std::string device_id;  // lowercase hex SHA-256 of device_public
};
struct KexEphemeral {
  crypto::SecretBytes secret;  // X25519 scalar, 32 bytes
  crypto::X25519PublicKey public_key{};
  crypto::Ed25519Signature signature{};  // over the session-bind transcript
};
// Protocol "our tlsCertFp not 32 bytes" when the fingerprint text is not 32
// bytes of hex.
Result<KexEphemeral> new_kex_ephemeral(const KexCredentials& creds, const sessions::SessionId& session_id);

// HKDF-SHA256: salt the session id, key material the shared secret, info the
// nearby-transfer label || binding value (63 bytes), 32 bytes out.
crypto::SecretBytes derive_nearby_transfer_key(crypto::KeyView shared_secret, const sessions::SessionId& session_id,
                                               crypto::KeyView binding_value);

// The transfer key of a session over a certificate-authenticated link:
// HKDF-SHA256(salt, shared) expanded with the cert-link-transfer label and the
// two devices' SHA-256 digests, smaller first, so both ends derive the same.
crypto::SecretBytes cert_link_transfer_key(crypto::KeyView shared_secret, const crypto::ByteArray<16>& salt,
                                           const crypto::ByteArray<32>& device_a, const crypto::ByteArray<32>& device_b);

// The replay guard: records an id now; whether an id was recorded less than
// 300 s ago (recording nothing).
void note_session_seen(sessions::ReplayTable& guard, const sessions::SessionId& session_id);
bool recently_seen_session(const sessions::ReplayTable& guard, const sessions::SessionId& session_id);

}  // namespace qv::nearby
