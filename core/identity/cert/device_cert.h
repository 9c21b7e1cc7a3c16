// Device certificates: a CertBody's bytes exactly as the account key signed
// them, with the 64-byte Ed25519 signature. Every trust decision between the
// devices of one account rests on verify_device_cert. Pure functions,
// thread-safe; the verifier never logs.
#pragma once

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/identity/cert/cert_body.h"

namespace qv::crypto {
class Ed25519PointMemo;
}

namespace qv::identity {

struct SignedCertBody {
  crypto::Bytes body;                // encoded CertBody, as signed
  crypto::Ed25519Signature signature{};

  friend bool operator==(const SignedCertBody&, const SignedCertBody&) = default;
};

// Encodes `body` and signs the bytes under the key pair of the account's
// 32-byte secret (its Ed25519 seed). Deterministic and infallible; the signer's
// working copies of the secret are wiped before it returns.
SignedCertBody sign_device_cert(const CertBody& body, crypto::KeyView account_secret);

// The body of a certificate whose signature the account key
// `expected_account_pub` made, or CertInvalid with the first fault met:
//   "malformed cert body: protocol error: {decode fault}"
//   "cert version must be 1, got {v}"
//   "account pubkey is not a valid point"
//   "cert aid does not match expected account pubkey"
//   "cert did is not a valid point"
//   "cert signature verification failed"   (strict Ed25519 over `body` as given)
Result<CertBody> verify_device_cert(crypto::ByteView body, const crypto::Ed25519Signature& signature,
                                    const crypto::Ed25519PublicKey& expected_account_pub);
// The same, for a caller that verifies many certificates in one call: each
// key's point check is made once and kept in `points`.
Result<CertBody> verify_device_cert(crypto::ByteView body, const crypto::Ed25519Signature& signature,
                                    const crypto::Ed25519PublicKey& expected_account_pub,
                                    crypto::Ed25519PointMemo& points);
inline Result<CertBody> verify_device_cert(const SignedCertBody& cert,
                                           const crypto::Ed25519PublicKey& expected_account_pub) {
  return verify_device_cert(cert.body, cert.signature, expected_account_pub);
}

}  // namespace qv::identity
