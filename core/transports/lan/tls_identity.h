// The certified key the data server presents, and the resolver that lets it
// be replaced while the server runs: every handshake takes a shared reference
// to whatever key is current when it starts, so a re-key changes later
// handshakes only. Thread-safe.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"

struct x509_st;
struct evp_pkey_st;

namespace qv::lan {

struct CertifiedKey {
  x509_st* cert = nullptr;
  evp_pkey_st* key = nullptr;
  std::string fingerprint;  // SHA-256 of the certificate DER, lowercase hex
  CertifiedKey() = default;
  CertifiedKey(const CertifiedKey&) = delete;
  CertifiedKey& operator=(const CertifiedKey&) = delete;
  ~CertifiedKey();
};

// The device's certificate and its private key (PKCS#1, SEC1 or PKCS#8 DER).
// Keystore "invalid TLS private key DER: unknown or invalid key format" when
// the key is in none of those; "build server TLS config: {}" when the
// certificate does not read or does not match the key.
Result<std::shared_ptr<CertifiedKey>> build_server_tls_identity(crypto::ByteView cert_der, crypto::ByteView key_der);

class SwappableCert {
 public:
  std::shared_ptr<CertifiedKey> current() const;
  void replace(std::shared_ptr<CertifiedKey> next);

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<CertifiedKey> current_;
};

}  // namespace qv::lan
