// The checks a certificate session-hello passes before this device answers
// it: the certificate was issued under this device's account key (or, for
// 60 s after a rotation, under the old key for a device that stays), and the
// hello's ephemeral key, session id and TLS fingerprint are bound to that
// certificate's device by its signature. Pure functions, no side effects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/identity/cert/cert_body.h"
#include "core/services/sessions/session_types/session_keys.h"
#include "core/wires/control/session_setup_messages.h"

namespace qv::sessions {

struct VerifiedHello {
  crypto::X25519PublicKey eph_pub{};
  SessionId session_id{};
  TlsFingerprint tls_fp{};
  crypto::Ed25519PublicKey device_pub{};
  identity::CertBody cert;
  std::optional<std::string> friend_id;  // none for a same-account sender
};

// The account-rotation window: while `kept_devices` is set and the deadline
// has not passed, certificates under the old key still admit kept devices.
struct TransitionWindow {
  std::optional<std::vector<crypto::Ed25519PublicKey>> kept_devices;
  crypto::Ed25519PublicKey old_account_key{};
  crypto::Ed25519PublicKey removed_device_key{};
  std::int64_t deadline_ms = 0;
};

// CertInvalid, checked in this order: "bad eph_pub", "bad session id", "bad
// tlsCertFp", "bad eph_sig", "cert did not a valid point", "eph_sig
// verification failed".
Result<VerifiedHello> verify_hello_keys(const wires::SessionHello& hello, const identity::CertBody& cert);

// The envelope's and verify_device_cert's CertInvalid errors, or those of
// verify_hello_keys.
Result<VerifiedHello> verify_hello_cert(const wires::SessionHello& hello, const crypto::Ed25519PublicKey& account_key);

// As verify_hello_cert under the new key; before `deadline_ms` a certificate
// under the old key admits a kept device (CertInvalid "removed device cert
// rejected (transition window)", "old-key cert device not in kept roster
// (transition window)"; the old key's own error when it fails too).
Result<VerifiedHello> verify_hello_cert_windowed(const wires::SessionHello& hello, const crypto::Ed25519PublicKey& new_key,
                                                 const TransitionWindow& window, std::int64_t now_ms);

}  // namespace qv::sessions
