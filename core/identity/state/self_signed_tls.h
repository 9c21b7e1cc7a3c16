// The device's self-signed TLS identity: an ECDSA P-256 key and an X.509 v3
// certificate for names::kTlsHostName (its only subject alternative name),
// through OpenSSL. Thread-safe.
#pragma once

#include "core/domain/crypto/bytes.h"
#include "core/domain/crypto/secret_bytes.h"

namespace qv::identity {

struct TlsIdentity {
  crypto::SecretBytes key_der;  // the private key, PKCS#8 DER
  crypto::Bytes cert_der;       // the certificate, DER
};

// A fresh identity. A failure inside the library is a broken platform and
// ends the process (fatal).
TlsIdentity generate_self_signed_cert();

}  // namespace qv::identity
