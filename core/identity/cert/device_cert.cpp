#include "core/identity/cert/device_cert.h"

#include <fmt/format.h>

#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/ed25519_point.h"

namespace qv::identity {
namespace {

std::unexpected<QvError> invalid(std::string text) { return fail(ErrorKind::CertInvalid, std::move(text)); }

}  // namespace

SignedCertBody sign_device_cert(const CertBody& body, crypto::KeyView account_secret) {
  SignedCertBody out{encode_cert_body(body), {}};
  out.signature = crypto::ed25519_sign(out.body, account_secret);
  return out;
}

Result<CertBody> verify_device_cert(crypto::ByteView body, const crypto::Ed25519Signature& signature,
                                    const crypto::Ed25519PublicKey& expected_account_pub) {
  crypto::Ed25519PointMemo points;
  return verify_device_cert(body, signature, expected_account_pub, points);
}

Result<CertBody> verify_device_cert(crypto::ByteView body, const crypto::Ed25519Signature& signature,
                                    const crypto::Ed25519PublicKey& expected_account_pub,
                                    crypto::Ed25519PointMemo& points) {
  auto decoded = decode_cert_body(body);
  if (!decoded) return invalid(fmt::format("malformed cert body: {}", format_qv_error(decoded.error())));
  if (decoded->v != 1) return invalid(fmt::format("cert version must be 1, got {}", decoded->v));
  // A signature the strict check takes proves that the account key decodes
  // (it refuses a key that does not), so the key's own point check, about as
  // dear as the verify, runs only to name why a signature was refused.
  const bool signed_ok = crypto::ed25519_verify_strict(expected_account_pub, body, signature);
  if (!signed_ok && !points.decodes(expected_account_pub)) return invalid("account pubkey is not a valid point");
  if (decoded->aid != expected_account_pub) return invalid("cert aid does not match expected account pubkey");
  if (!points.decodes(decoded->did)) return invalid("cert did is not a valid point");
  if (!signed_ok) return invalid("cert signature verification failed");
  return decoded;
}

}  // namespace qv::identity
