/*
 * Drives the pool through its public functions, using the extra CA file as the switch between
 * failing and working builds: a missing or certificate-free file makes a build fail, a real PEM
 * file lets it succeed. The slots are process-wide, so the state one test leaves behind is visible
 * to the next unless it is cleared.
 */
#include "core/platform/http/http_client_pool.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/pem_cert_file.h"
#include "testing/temp_dir.h"

namespace qv::platform {
namespace {

using qv::testing::write_pem_cert;

class HttpClientPool : public ::testing::Test {
 protected:
  // Clears the slots only if the test had set a path. A test that ends with nullopt leaves its
  // clients pooled, which is why tests that count on fresh ones reset first.
  void TearDown() override { set_http_extra_ca_file(std::nullopt); }
  qv::testing::TempDir dir_;
};

TEST_F(HttpClientPool, FailedBuildIsKeptUntilReset) {
  const auto ca = dir_ / "ca.pem";
  set_http_extra_ca_file(ca);
  const std::string text = "build http client: extra CA file " + ca.string() + ": No such file or directory";
  // The failure is kept per slot, so both clients are asked.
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
  // The new path alone empties the slot that holds the failure; no explicit reset is needed.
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
  // `a` still owns the first client, so a new one cannot reuse its address, and unequal pointers
  // prove a new build.
  EXPECT_NE(c->get(), a->get());

  set_http_extra_ca_file(write_pem_cert(dir_ / "ca.pem"));
  auto d = pooled_http_client();
  ASSERT_TRUE(d.has_value());
  EXPECT_NE(d->get(), c->get());
}

}  // namespace
}  // namespace qv::platform
