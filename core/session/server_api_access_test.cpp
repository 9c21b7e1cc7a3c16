// How the session builds its server API object: the signalling URL it needs,
// and a failed client build answered the same way until the clients reset.
#include "core/session/server_api_access.h"

#include <gtest/gtest.h>

#include "core/platform/http/http_client_pool.h"
#include "core/session/session_test_env_internal.h"
#include "testing/pem_cert_file.h"

namespace qv::session {
namespace {

class BuildApiHttpClient : public ::testing::Test {
 protected:
  void TearDown() override { platform::set_http_extra_ca_file(std::nullopt); }
  void set_url(std::optional<std::string> url) {
    core_->signal_url_slot().with([&](std::optional<std::string>& u) { u = std::move(url); });
  }
  testing::SessionEnv env_;
  std::shared_ptr<CoreSession> core_ = env_.open();
};

TEST_F(BuildApiHttpClient, NeedsASignalServer) {
  ASSERT_TRUE(core_);
  auto api = build_api_http_client(*core_);
  ASSERT_FALSE(api.has_value());
  EXPECT_EQ(api.error(), QvError(ErrorKind::InvalidArgument, "no signal server configured; call set_signal_server"));

  set_url("wss://signal.example.com/ws");
  auto built = build_api_http_client(*core_);
  ASSERT_TRUE(built.has_value()) << built.error().text;
  EXPECT_NE(built->get(), nullptr);
}

TEST_F(BuildApiHttpClient, AFailedClientBuildAnswersTheSameUntilReset) {
  ASSERT_TRUE(core_);
  set_url("wss://signal.example.com/ws");
  const auto ca = env_.scratch() / "server-ca.pem";
  platform::set_http_extra_ca_file(ca);
  const QvError failed(ErrorKind::Transport, "build http client: extra CA file " + ca.string() + ": No such file or directory");
  auto first = build_api_http_client(*core_);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), failed);
  // The file is there now, but the kept failure still answers every call.
  qv::testing::write_pem_cert(ca);
  for (int call = 0; call < 2; ++call) {
    auto again = build_api_http_client(*core_);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), failed);
  }
  platform::reset_http_clients();
  auto built = build_api_http_client(*core_);
  ASSERT_TRUE(built.has_value()) << built.error().text;
}

}  // namespace
}  // namespace qv::session
