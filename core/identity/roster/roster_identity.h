// What the roster needs from the device's identity when it opens: the account
// key every entry must be signed by (from the unlocked key store) and this
// device's own certificate (from the identity state). A port, so the roster
// does not depend on how either is kept.
#pragma once

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/identity/cert/device_cert.h"

namespace qv::identity {

class RosterIdentity {
 public:
  virtual ~RosterIdentity() = default;
  // The account's Ed25519 public key. Errors are handed back by the open unchanged.
  virtual Result<crypto::Ed25519PublicKey> account_public_key() const = 0;
  // This device's certificate as the account key signed it. Errors likewise.
  virtual Result<SignedCertBody> self_cert() const = 0;
};

// An identity known up front (tests, tools, callers that already hold both).
class FixedRosterIdentity final : public RosterIdentity {
 public:
  FixedRosterIdentity(const crypto::Ed25519PublicKey& account_pub, SignedCertBody self_cert)
      : account_pub_(account_pub), self_cert_(std::move(self_cert)) {}
  Result<crypto::Ed25519PublicKey> account_public_key() const override { return account_pub_; }
  Result<SignedCertBody> self_cert() const override { return self_cert_; }

 private:
  crypto::Ed25519PublicKey account_pub_;
  SignedCertBody self_cert_;
};

}  // namespace qv::identity
