// The signed handle lookup against the test account server, which checks the
// lookup's own contract (its query {"handle": ...} included).
#include "core/session/server_api_access.h"

#include <gtest/gtest.h>

#include "core/wires/server_api/server_api_net_fixture_internal.h"

namespace qv::session {
namespace {

class ResolveHandleRequestNet : public wires::testing::ServerApiNetFixture {};

TEST_F(ResolveHandleRequestNet, AnswersTheAccountIdOfAVerifiedHandle) {
  ASSERT_TRUE(verify_handle(b_, "bob & co@example.com"));
  auto who = [&] { return ServerRequestIdentity{a_.id, a_.device.id, a_.device.key.seed.clone()}; };
  auto found = resolve_handle_request(*api_, "bob & co@example.com", who(), now());
  ASSERT_TRUE(found.has_value()) << debug_qv_error(found.error());
  EXPECT_EQ(*found, b_.id);

  auto missing = resolve_handle_request(*api_, "nobody@example.com", who(), now());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::Internal);
  EXPECT_TRUE(missing.error().text.starts_with("handle not verified: ")) << missing.error().text;
  // A time far from the server's is refused as stale, not answered.
  auto stale = resolve_handle_request(*api_, "bob & co@example.com", who(), now() - 3600);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().kind, ErrorKind::CertInvalid);
}

}  // namespace
}  // namespace qv::session
