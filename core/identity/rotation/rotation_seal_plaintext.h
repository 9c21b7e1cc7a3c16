// What one sealed rotation entry holds: the kept device's new certificate, the
// new account secret and the new account public key, as CBOR (layouts in
// rotation_format.h). The rotation encodes, the installer decodes after
// opening its own entry. Pure; thread-safe; the decoders never log.
#pragma once

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"
#include "core/domain/error.h"
#include "core/identity/cert/device_cert.h"

namespace qv::identity {

// The CBOR-cert of `cert`: a map of "sig" (64 bytes) and "body" (the body
// bytes as signed). Infallible.
crypto::Bytes encode_cbor_cert(const SignedCertBody& cert);

// The certificate in CBOR-cert bytes, form only (the signature is not
// checked). Fails with Protocol, first fault met: the rotation reader's
// "CBOR underrun", "non-definite CBOR length", "expected CBOR map",
// "expected CBOR text string", "invalid UTF-8 in CBOR text",
// "expected CBOR byte string"; then "CBOR-cert must have 2 fields, got {n}",
// "expected 64-byte bstr, got {n}", "unexpected CBOR-cert key {key}",
// "trailing bytes in CBOR-cert", "CBOR-cert missing body",
// "CBOR-cert missing sig". A repeated key keeps its later value.
Result<SignedCertBody> decode_cbor_cert(crypto::ByteView bytes);

// The seal plaintext: a map of "newCert" (the CBOR-cert of `new_cert`),
// "newSeed" (the 32-byte new account secret) and "newAccountPub". Held as a
// secret, since it carries the seed; no other copy of the seed is left behind.
crypto::SecretBytes encode_rotation_seal_plaintext(const SignedCertBody& new_cert, crypto::KeyView new_seed,
                                                   const crypto::Ed25519PublicKey& new_account_pub);

struct RotationSealPlaintext {
  crypto::Bytes cert_body;              // the new certificate's body bytes, as signed
  crypto::Ed25519Signature cert_sig{};  // the new certificate's signature
  crypto::SecretBytes new_seed;         // 32 bytes: the new account secret
  crypto::Ed25519PublicKey new_account_pub{};
};

// The decoded seal plaintext, form only. Fails with Protocol, first fault
// met: the rotation reader's texts (see decode_cbor_cert); "seal plaintext
// must have 3 fields, got {n}"; "expected 32-byte bstr, got {n}" for
// newSeed or newAccountPub; "unexpected seal key {key}"; "trailing bytes in
// seal plaintext"; "seal missing newCert"; "seal missing newSeed"; the
// CBOR-cert's own errors; "seal missing newAccountPub". The keys may come in
// any order; a repeated key keeps its later value.
Result<RotationSealPlaintext> decode_rotation_seal_plaintext(crypto::ByteView plaintext);

}  // namespace qv::identity
