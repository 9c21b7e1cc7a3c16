// CertBody: the record an account key signs to say that a device key belongs
// to the account. Its one byte form is described in cert_format.h. Pure
// functions, thread-safe.
#pragma once

#include <cstdint>
#include <string>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"

namespace qv::identity {

struct CertBody {
  std::uint8_t v = 1;             // format version; verification accepts 1 only
  crypto::Ed25519PublicKey aid{};  // the account's public key
  crypto::Ed25519PublicKey did{};  // the device's public key
  std::string name;               // display name, UTF-8
  std::string type;               // device type word ("desktop")
  std::int64_t enrolled = 0;      // milliseconds since the Unix epoch

  friend bool operator==(const CertBody&, const CertBody&) = default;
};

// The body's bytes in the one encoded form. Infallible. The texts are written
// as held; a text that is not UTF-8 gives bytes decode_cert_body refuses.
crypto::Bytes encode_cert_body(const CertBody& body);

// The body of `bytes`, checking form only (no version, point or signature
// check). Fails with Protocol and the first fault met:
//   "unexpected end of CBOR", "CBOR length exceeds buffer",
//   "indefinite/reserved CBOR head", "expected CBOR map",
//   "CertBody CBOR must have 6 fields, got {n}",
//   "expected CBOR text string", "invalid UTF-8 in CBOR text",
//   "expected CBOR byte string", "expected 32-byte bstr, got {n}",
//   "expected unsigned CBOR integer", "expected CBOR integer",
//   "CBOR unsigned integer {n} out of range for u8",
//   "CBOR unsigned integer {n} out of range for i64",
//   "CBOR negative integer -1-{n} out of range for i64",
//   "unexpected CertBody key {key}", "trailing bytes after CertBody CBOR",
//   "missing 'v'", "missing 'did'", "missing 'aid'", "missing 'name'",
//   "missing 'type'", "missing 'enrolled'".
// Heads longer than needed are accepted; a repeated key keeps its later
// value (and so another key is reported missing). Never logs; carries no
// partial body on failure.
Result<CertBody> decode_cert_body(crypto::ByteView bytes);

}  // namespace qv::identity
