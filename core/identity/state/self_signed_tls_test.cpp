/*
 * Generates identities, parses one back from its DER with OpenSSL, and checks that key, signature,
 * host name and validity dates fit together.
 */
#include "core/identity/state/self_signed_tls.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>
#include <string>

#include "core/identity/identity_names.h"

namespace qv::identity {
namespace {

TEST(SelfSignedTls, CertificateNamesTheHostAndMatchesItsKey) {
  const TlsIdentity a = generate_self_signed_cert();
  const TlsIdentity b = generate_self_signed_cert();
  // Each call draws a new key and serial, so two certificates differ.
  EXPECT_NE(a.cert_der, b.cert_der);

  const unsigned char* p = a.cert_der.data();
  X509* cert = d2i_X509(nullptr, &p, long(a.cert_der.size()));
  ASSERT_NE(cert, nullptr);
  // d2i_X509 moves p past the bytes it read; ending at the buffer's end shows that nothing trails
  // the certificate.
  EXPECT_EQ(p, a.cert_der.data() + a.cert_der.size());
  const unsigned char* k = a.key_der.view().data();
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &k, long(a.key_der.size()));
  ASSERT_NE(p8, nullptr);
  EVP_PKEY* key = EVP_PKCS82PKEY(p8);
  ASSERT_NE(key, nullptr);

  EXPECT_EQ(X509_check_private_key(cert, key), 1);
  EXPECT_EQ(X509_verify(cert, key), 1);  // self-signed
  const std::string host(names::kTlsHostName);
  // The common name holds the same host, so this flag is needed to prove that the alternative name
  // alone matches.
  EXPECT_EQ(X509_check_host(cert, host.data(), host.size(), X509_CHECK_FLAG_NEVER_CHECK_SUBJECT, nullptr), 1);
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(sans, nullptr);
  EXPECT_EQ(sk_GENERAL_NAME_num(sans), 1);
  // X509_cmp_current_time returns 0 on an error, so the strict comparisons also catch a time that
  // cannot be read.
  EXPECT_LT(X509_cmp_current_time(X509_get0_notBefore(cert)), 0);
  EXPECT_GT(X509_cmp_current_time(X509_get0_notAfter(cert)), 0);

  GENERAL_NAMES_free(sans);
  EVP_PKEY_free(key);
  PKCS8_PRIV_KEY_INFO_free(p8);
  X509_free(cert);
}

}  // namespace
}  // namespace qv::identity
