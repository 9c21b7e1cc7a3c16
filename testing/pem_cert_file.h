// Test helper: a file holding one freshly made self-signed PEM certificate,
// for tests that point the HTTP clients' extra trust at a file.
#pragma once

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>

#include "core/identity/state/self_signed_tls.h"

namespace qv::testing {

inline std::filesystem::path write_pem_cert(const std::filesystem::path& path) {
  const auto tls = identity::generate_self_signed_cert();
  const unsigned char* p = tls.cert_der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(tls.cert_der.size()));
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::ofstream(path, std::ios::binary).write(data, len);
  BIO_free(bio);
  X509_free(cert);
  return path;
}

}  // namespace qv::testing
