#include "core/identity/cert/cert_envelope.h"

#include <gtest/gtest.h>

#include "core/domain/crypto/base64.h"

namespace qv::identity {
namespace detail_cert_envelope_test {

TEST(CertEnvelope, RoundTripsAndRefusesMalformedTexts) {
  SignedCertBody cert;
  cert.body = {1, 2, 3, 4, 5};
  cert.signature.fill(0xAB);
  const std::string text = encode_cert_envelope(cert);
  EXPECT_EQ(text.find('='), std::string::npos);
  auto back = decode_cert_envelope(text);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, cert);

  SignedCertBody empty_body;
  empty_body.signature.fill(1);
  auto empty_back = decode_cert_envelope(encode_cert_envelope(empty_body));
  ASSERT_TRUE(empty_back);
  EXPECT_TRUE(empty_back->body.empty());

  crypto::Bytes long_len(4 + 5 + 64, 0);
  long_len[3] = 6;  // says 6 body bytes, holds 5
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {text + "=", "cert not base64url"},
      {"!!!!", "cert not base64url"},
      {crypto::base64url_encode(crypto::Bytes(67, 0)), "cert envelope too short"},
      {crypto::base64url_encode(long_len), "cert envelope length mismatch"},
  };
  for (const Case& c : cases) {
    auto r = decode_cert_envelope(c.text);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error(), QvError(ErrorKind::CertInvalid, c.error));
  }
}

}  // namespace detail_cert_envelope_test
}  // namespace qv::identity
