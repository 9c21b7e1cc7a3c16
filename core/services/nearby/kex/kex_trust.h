// What a certificate key exchange verifies the peer under, and the small key
// material both sides of it share: the check of the peer's certificate under
// that trust, the refusal of devices the own account removed, and the signed
// ephemeral key of one session. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/identity/cert/cert_body.h"
#include "core/identity/cert/device_cert.h"
#include "core/services/nearby/nearby_host.h"
#include "core/services/sessions/session_types/session_keys.h"

namespace qv::nearby {

struct KexTrust {
  enum class Kind : std::uint8_t { OwnAccount, Friend, AccountKeys, FirstAccountKey };
  Kind kind = Kind::OwnAccount;
  std::string friend_account;                   // Friend
  crypto::Ed25519PublicKey friend_key{};        // Friend
  std::vector<crypto::Ed25519PublicKey> keys;   // AccountKeys, FirstAccountKey
  std::set<std::string> removed_devices;        // AccountKeys: 64 lowercase hex

  static KexTrust own_account() { return KexTrust{}; }
  static KexTrust friend_of(std::string account, const crypto::Ed25519PublicKey& key) {
    KexTrust t;
    t.kind = Kind::Friend;
    t.friend_account = std::move(account);
    t.friend_key = key;
    return t;
  }
};

// "friend" for Friend, "same-account" otherwise.
std::string_view kex_lane_name(const KexTrust& trust);

struct VerifiedPeerCert {
  identity::CertBody cert;
  // 0 verified under the first key tried, 1 under a later key, 2 not
  // verified (AccountKeys only; `kept` holds the envelope for a later heal).
  std::uint8_t trust_path = 0;
  std::optional<identity::SignedCertBody> kept;
};

// The certificate under the trust's keys (the own account key for
// OwnAccount; the friend's key; the first listed key or the own one; every
// listed key in order). verify_device_cert's error for a single failed key;
// CertInvalid "rotation-heal: a device this account removed is never
// admitted" for a removed device under AccountKeys.
Result<VerifiedPeerCert> verify_peer_cert(const KexTrust& trust, const crypto::Ed25519PublicKey& own_account,
                                          const identity::SignedCertBody& envelope);

// The one key a responder checks a hello under for a trust other than
// AccountKeys.
crypto::Ed25519PublicKey kex_trust_key(const KexTrust& trust, const crypto::Ed25519PublicKey& own_account);

struct KexEphemeral {
  crypto::SecretBytes secret;  // X25519 scalar, wiped when dropped
  crypto::X25519PublicKey public_key{};
  crypto::Ed25519Signature signature{};
};

// A fresh X25519 key, its signature over the session-bind transcript (session
// id, the key, this device's TLS fingerprint) by the device key. Protocol
// "same-account KEX: our tlsCertFp not 32 bytes" when the credentials'
// fingerprint is not 64 hex characters.
Result<KexEphemeral> new_kex_ephemeral(const KexCredentials& creds, const sessions::SessionId& session_id);

// What a successful exchange yields, on either side.
struct KexOutcome {
  std::uint8_t trust_path = 0;
  std::optional<identity::SignedCertBody> kept;
  std::string peer_name;
  std::string peer_type;
  std::string peer_tls_fingerprint;  // exactly as received
  crypto::SecretBytes session_key;
  crypto::Ed25519PublicKey peer_device_key{};
  sessions::SessionId session_id{};
  crypto::X25519PublicKey own_eph_pub{};  // this side's key of the exchange
};

}  // namespace qv::nearby
