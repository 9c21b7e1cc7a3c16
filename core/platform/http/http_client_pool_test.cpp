#include "core/platform/http/http_client_pool.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fstream>

#include "core/identity/state/self_signed_tls.h"
#include "testing/temp_dir.h"

namespace qv::platform {
namespace {

// A file holding one PEM certificate.
std::filesystem::path write_pem_cert(const std::filesystem::path& path) {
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

class HttpClientPool : public ::testing::Test {
 protected:
  void TearDown() override { set_http_extra_ca_file(std::nullopt); }
  qv::testing::TempDir dir_;
};

TEST_F(HttpClientPool, FailedBuildIsKeptUntilReset) {
  const auto ca = dir_ / "ca.pem";
  set_http_extra_ca_file(ca);
  const std::string text = "build http client: extra CA file " + ca.string() + ": No such file or directory";
  for (auto take : {&pooled_http_client, &pooled_bulk_http_client}) {
    auto c = take();
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error(), QvError(ErrorKind::Transport, text));
  }
  // The file now exists, but no new build is tried: the kept failure answers.
  write_pem_cert(ca);
  for (auto take : {&pooled_http_client, &pooled_bulk_http_client}) {
    auto c = take();
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().text, text);
  }
  reset_http_clients();
  for (auto take : {&pooled_http_client, &pooled_bulk_http_client}) {
    auto c = take();
    ASSERT_TRUE(c.has_value()) << c.error().text;
  }
}

TEST_F(HttpClientPool, ANewSettingBuildsAgain) {
  std::ofstream(dir_ / "empty.pem") << "not a certificate\n";
  set_http_extra_ca_file(dir_ / "empty.pem");
  auto empty = pooled_http_client();
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().text.ends_with(": no PEM certificate")) << empty.error().text;
  set_http_extra_ca_file(write_pem_cert(dir_ / "ca.pem"));
  auto built = pooled_http_client();
  ASSERT_TRUE(built.has_value()) << built.error().text;
}

TEST_F(HttpClientPool, TheBulkClientIsASlotOfItsOwn) {
  reset_http_clients();
  auto json = pooled_http_client();
  auto bulk = pooled_bulk_http_client();
  ASSERT_TRUE(json && bulk);
  EXPECT_NE(json->get(), bulk->get());
  EXPECT_EQ(pooled_bulk_http_client()->get(), bulk->get());
}

TEST_F(HttpClientPool, OneClientUntilResetOrANewSetting) {
  reset_http_clients();
  auto a = pooled_http_client();
  auto b = pooled_http_client();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());

  set_http_extra_ca_file(std::nullopt);  // unchanged: the client stays
  EXPECT_EQ(pooled_http_client()->get(), a->get());

  reset_http_clients();
  auto c = pooled_http_client();
  ASSERT_TRUE(c.has_value());
  EXPECT_NE(c->get(), a->get());

  set_http_extra_ca_file(write_pem_cert(dir_ / "ca.pem"));
  auto d = pooled_http_client();
  ASSERT_TRUE(d.has_value());
  EXPECT_NE(d->get(), c->get());
}

}  // namespace
}  // namespace qv::platform
