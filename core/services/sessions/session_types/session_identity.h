// This device's identity as one session sees it, pinned when the session
// starts: a re-key of the identity while the session runs never leaves it
// with half of one generation and half of the next.
#pragma once

#include <string>
#include <utility>

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/domain/named_mutex.h"
#include "core/identity/state/identity_context.h"

namespace qv::sessions {

struct SessionIdentity {
  std::string device_name;  // from the self certificate; "" without one
  std::string device_type;  // from the self certificate; "desktop" without one
  crypto::SecretBytes device_secret;  // the device's Ed25519 seed
  crypto::Ed25519PublicKey device_public{};
  crypto::Sha256Digest tls_fingerprint{};  // SHA-256 of the TLS certificate (DER)
  crypto::Ed25519PublicKey account_public{};  // all zero without an account

  SessionIdentity clone() const;
  // The fingerprint as 64 lowercase hex characters, as handshakes send it.
  std::string tls_fingerprint_hex() const;
};

// The identity generation a receiver records and each of its sessions copies
// whole.
class IdentityGeneration {
 public:
  explicit IdentityGeneration(SessionIdentity identity) : current_("generation lock", std::move(identity)) {}

  // Runs `change` on the recorded identity under "generation lock" (a
  // re-key replaces it there, so no session copies half of one).
  template <class F>
  decltype(auto) update(F&& change) {
    return current_.with(std::forward<F>(change));
  }

 private:
  friend SessionIdentity session_identity_snapshot(const IdentityGeneration& generation);
  NamedMutex<SessionIdentity> current_;
};

// Copies the whole generation under its "generation lock".
SessionIdentity session_identity_snapshot(const IdentityGeneration& generation);

// This device's current identity: the key store's device keys and TLS
// certificate, the certificate's name and type, and the account key when
// the device belongs to an account. The key store's error when it holds no
// device identity.
Result<SessionIdentity> current_session_identity(const identity::IdentityContext& ctx);

}  // namespace qv::sessions
