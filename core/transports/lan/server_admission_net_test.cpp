// What the data server admits: connections over the caps, told busy after the
// handshake or closed at accept; bodies refused on their head alone; and the
// one budget the held bodies share.
#include <vector>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "core/transports/lan/server_net_test_support_internal.h"

namespace qv::lan {
namespace detail_server_admission_net_test {

using std::chrono::milliseconds;
using server_net_test::SnServer;
using server_net_test::SnFile;
using server_net_test::sn_distinct_bounds;
using qv::testing::eventually;
using server_net_test::sn_ms;
using server_net_test::sn_upload_target;

// A connection over the caps is told the receiver is busy, after a complete
// handshake, so its sender does not take it for a certificate that failed;
// only past the number told at once is one closed at accept.
TEST(DataServerNet, ConnectionsOverTheCapAreToldBusy) {
  const DataPlaneBounds b = sn_distinct_bounds();
  SnServer srv(b);
  std::vector<std::unique_ptr<qv::testing::TlsTestConn>> held;
  for (std::size_t i = 0; i < kMaxConnections; ++i) {
    auto c = srv.conn();
    ASSERT_TRUE(c) << i;
    held.push_back(std::move(c));
  }
  std::vector<std::unique_ptr<qv::testing::TlsTestConn>> told;
  for (std::size_t i = 0; i < kMaxBusyReplies; ++i) {
    auto c = srv.conn();
    ASSERT_TRUE(c) << i;
    told.push_back(std::move(c));
  }
  // The next one is closed before the handshake: no byte of TLS comes back.
  EXPECT_FALSE(qv::testing::TlsTestConn::open("127.0.0.1", srv.port(), milliseconds(2000)));

  ASSERT_TRUE(told.back()->send_request("GET", "/api/localsend/v2/info", ""));
  auto r = told.back()->read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->head + r->body,
            "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 16\r\nContent-Type: application/json\r\n"
            "Connection: keep-alive\r\n\r\n{\"error\":\"busy\"}");
  EXPECT_TRUE(told.back()->closed_without_bytes());
  told.pop_back();

  // A slot let go serves the next connection.
  held.pop_back();
  EXPECT_TRUE(eventually([&] {
    auto again = srv.conn();
    if (!again || !again->send_request("GET", "/api/localsend/v2/info", "")) return false;
    auto info = again->read_reply();
    return info && info->status == 403;
  }));
  // One bound covers a told connection whole: one that never sends its head
  // is closed when it passes.
  srv.clock.advance(sn_ms(b.busy_reply));
  EXPECT_TRUE(told.front()->closed_without_bytes());
}

// A large declared body is refused on its head alone where its route,
// session or token refuse it anyway: the answer comes before a byte of the
// body is sent, and the connection ends, since the body was never read.
TEST(DataServerNet, ALargeBodyIsRefusedOnItsHeadAlone) {
  SnServer keyless;
  SnServer srv;
  srv.register_receive();
  SnFile file(srv.dir, "abcdefghij", 4);
  auto token = srv.server().prepare_file(srv.sid, srv.eph, file.meta);
  ASSERT_TRUE(token);
  struct Case {
    const char* name;
    SnServer* server;
    std::string target;
    int status;
    std::string error;
  } cases[] = {
      {"prepare while no session is keyed", &keyless, "/api/localsend/v2/prepare-upload", 403, "unknown-session"},
      {"unknown session", &srv, sn_upload_target("upload", std::string(32, '0'), file.id(), *token, 0), 403,
       "unknown-session"},
      {"unknown file", &srv, sn_upload_target("upload", srv.sid_hex, std::string(32, '0'), *token, 0), 403,
       "unknown-file"},
      {"wrong token", &srv, sn_upload_target("upload", srv.sid_hex, file.id(), std::string(32, 'f'), 0), 403,
       "invalid-token"},
      {"no such route", &srv, "/api/localsend/v2/register", 404, "not-found"},
      {"info", &srv, "/api/localsend/v2/info", 403, "info-disabled"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto c = k.server->conn();
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->write(fmt::format("POST {} HTTP/1.1\r\nContent-Length: {}\r\n\r\n", k.target, kMaxBodyBytes)));
    auto r = c->read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body, "{\"error\":\"" + k.error + "\"}");
    EXPECT_TRUE(c->closed_without_bytes());
  }
}

// The bodies held at once share one budget: a request whose body does not
// fit is told "busy" before its body is read, and the room comes back once
// the holder's request is answered.
TEST(DataServerNet, HeldBodiesShareOneBudget) {
  DataPlaneBounds b = sn_distinct_bounds();
  b.body_budget = 100'000;
  SnServer srv(b);
  srv.register_receive();
  SnFile file(srv.dir, "abcdefghij", 4);
  auto token = srv.server().prepare_file(srv.sid, srv.eph, file.meta);
  ASSERT_TRUE(token);
  constexpr std::size_t kLen = 80'000;
  const std::string head = fmt::format("POST {} HTTP/1.1\r\nContent-Length: {}\r\n\r\n",
                                       sn_upload_target("upload", srv.sid_hex, file.id(), *token, 0), kLen);
  auto holder = srv.conn();
  ASSERT_TRUE(holder);
  ASSERT_TRUE(holder->write(head + std::string(1'000, 'x')));
  // Its body is being read, under its share, once the body's bound is armed.
  ASSERT_TRUE(srv.clock.wait_for_sleeper(srv.clock.mono_ms() + sn_ms(b.body_read)));

  auto refused = srv.conn();
  ASSERT_TRUE(refused);
  ASSERT_TRUE(refused->write(head));
  auto r = refused->read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "{\"error\":\"busy\"}");
  EXPECT_TRUE(refused->closed_without_bytes());

  ASSERT_TRUE(holder->write(std::string(kLen - 1'000, 'x')));
  auto held = holder->read_reply();
  ASSERT_TRUE(held);
  EXPECT_NE(held->status, 503);
  auto next = srv.conn();
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->write(head + std::string(kLen, 'x')));
  auto n = next->read_reply();
  ASSERT_TRUE(n);
  EXPECT_NE(n->status, 503);
}

}  // namespace detail_server_admission_net_test
}  // namespace qv::lan
