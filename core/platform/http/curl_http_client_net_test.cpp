/*
 * Exercises the curl client against real sockets on loopback. Most tests start a small server
 * whose lambda supplies the raw reply, send a request through the public interface, and then check
 * both the reply and what the server recorded. Between them they cover request building, streamed
 * bodies, header blocks, the body cap, the classification of failures and use from several
 * threads.
 */
#include "core/platform/http/curl_http_client.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "core/platform/http/loopback_http_server_internal.h"

namespace qv::platform {
namespace {

using namespace std::chrono_literals;
using qv::platform::testing::canned_reply;
using qv::platform::testing::LoopbackHttpServer;

// A failed build is recorded as a test failure with its text, and the caller gets null.
std::shared_ptr<HttpClient> make_client(HttpClientSettings settings = {}) {
  auto c = build_curl_http_client(settings);
  EXPECT_TRUE(c.has_value()) << c.error().text;
  return c ? *c : nullptr;
}

HttpRequest request_to(std::string url, std::string method = "GET") {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

// A port on loopback that nothing listens on.
std::uint16_t closed_port() {
  // The port in addr stays 0, which lets the system pick a free one; getsockname then tells which.
  // The socket never listens and is closed again, so a connection to that port is refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST(CurlHttpClient, SendsMethodHeadersAndBodyAsGiven) {
  LoopbackHttpServer server([](const qv::platform::testing::SeenRequest&) { return canned_reply(200, "{}"); });
  auto client = make_client();
  struct Case {
    std::string method;
    std::optional<std::string> body;
  };
  // The cases take different paths through perform: a plain GET, a POST with and without a body,
  // and verbs that need a custom request name. The POST without a body must arrive with an empty
  // one.
  const Case cases[] = {
      {"GET", std::nullopt},
      {"POST", std::string(R"({"a":1})")},
      {"POST", std::nullopt},
      {"PUT", std::string(R"({"fields":[]})")},
      {"DELETE", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // The "%2F" must reach the server still encoded, as decoding it would change the path.
    HttpRequest r = request_to(server.url("/api/v1/x%2Fy?q=1"), c.method);
    r.headers = {{"X-Device-ID", "abc"}, {"Content-Type", "application/json"}};
    r.body = c.body;
    auto reply = client->send(r);
    ASSERT_TRUE(reply.has_value()) << reply.error().text;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "{}");
    const auto seen = server.seen().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, "/api/v1/x%2Fy?q=1");
    EXPECT_EQ(seen.header("X-Device-ID"), "abc");
    // Libcurl adds this header by itself; the request does not set it.
    EXPECT_EQ(seen.header("Accept"), "*/*");
    // Shows that the bare "Expect:" line in perform suppresses the header.
    EXPECT_EQ(seen.header("Expect"), "<none>");
    EXPECT_EQ(seen.body, c.body.value_or(""));
  }
}

// A streamed body goes out as its reader writes it, with its declared
// length, whatever piece sizes the reader chooses; a reader that refuses
// ends the request rather than sending a short body.
TEST(CurlHttpClient, StreamedBodiesArriveWholeAndARefusalAbortsTheRequest) {
  LoopbackHttpServer server([](const qv::platform::testing::SeenRequest&) { return canned_reply(200, "ok"); });
  auto client = make_client();
  std::string bytes(70'000, '\0');
  // i * 31 alone repeats every 256 bytes; the slow term i / 977 shifts the pattern along the body.
  // Byte 0 is 0 while byte 1024 is 1, so a lost or repeated stretch is likely to show in the
  // comparison.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + i / 977);
  struct Case {
    std::string method;
    std::size_t piece;             // the most the reader writes at once
    std::optional<std::size_t> refuse_at;  // the reader refuses once this much went
  };
  // The pieces range from a single byte per call to more than half the body. The last case gives
  // up once 40,000 of the 70,000 bytes have gone.
  const Case cases[] = {{"PUT", 1000, std::nullopt}, {"POST", 1, std::nullopt}, {"PUT", 65536, 40'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.piece));
    std::size_t at = 0;
    HttpRequest r = request_to(server.url("/blob/0"), c.method);
    // No rewind is given, so this stream cannot start over. The lambda may hold at by reference
    // because send pulls the body on this thread before it returns.
    r.body_stream = HttpBodyStream{bytes.size(), [&](std::span<char> into) -> std::optional<std::size_t> {
                                     if (c.refuse_at && at >= *c.refuse_at) return std::nullopt;
                                     // Bounded by curl's buffer, the piece size under test and
                                     // what is left, whichever is smallest.
                                     const std::size_t n = std::min({into.size(), c.piece, bytes.size() - at});
                                     std::copy_n(bytes.data() + at, n, into.data());
                                     at += n;
                                     return n;
                                   }};
    // The server's record grows across the cases, so a refused request is checked against the
    // count just before it.
    const auto before = server.seen().size();
    auto reply = client->send(r);
    if (c.refuse_at) {
      ASSERT_FALSE(reply.has_value());
      // The request broke off before any reply head came, hence Request and not Body.
      EXPECT_EQ(reply.error().kind, HttpFailureKind::Request);
      EXPECT_EQ(server.seen().size(), before) << "a short body was answered";
      continue;
    }
    ASSERT_TRUE(reply.has_value()) << reply.error().text;
    EXPECT_EQ(reply->status, 200);
    const auto seen = server.seen().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.header("Content-Length"), std::to_string(bytes.size()));
    EXPECT_EQ(seen.body, bytes);
  }
}

TEST(CurlHttpClient, RedirectsAndInterimRepliesAreNotFollowed) {
  LoopbackHttpServer server([](const qv::platform::testing::SeenRequest&) {
    // Two header blocks arrive for one request. The second status line must clear what the first
    // block collected, or X-Interim would show up in the final headers.
    return "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n" +
           canned_reply(302, "moved", "Location: http://127.0.0.1:1/elsewhere\r\nRetry-After: 5\r\nRetry-After: 9\r\n");
  });
  auto reply = make_client()->send(request_to(server.url("/start")));
  ASSERT_TRUE(reply.has_value()) << reply.error().text;
  EXPECT_EQ(reply->status, 302);
  EXPECT_EQ(reply->body, "moved");
  EXPECT_EQ(reply->header("retry-after"), "5");  // the first of two
  EXPECT_EQ(reply->header("X-Interim"), std::nullopt);
  // A second entry would mean that the Location had been followed to this server or the request
  // repeated.
  EXPECT_EQ(server.seen().size(), 1u);
}

TEST(CurlHttpClient, BodyCapAppliesToDeclaredAndReadLengths) {
  constexpr std::size_t kCap = kDefaultReplyBodyCap;
  // Exactly 4,194,304 bytes, the largest body allowed. In the cases below 4194305 is one more, and
  // the chunk size 400000 is the same cap in hexadecimal.
  const std::string exact(kCap, 'a');
  struct Case {
    const char* name;
    std::string reply;
    bool ok;
  };
  // A declared length is stopped by curl's own size limit; without one, on_body has to count. Both
  // must end in the same error. The chunked case has status 500, as the cap holds for error
  // replies too.
  const Case cases[] = {
      // Declared too long: refused before any body byte (none is ever sent).
      {"declared cap + 1", "HTTP/1.1 200 OK\r\nContent-Length: 4194305\r\n\r\n", false},
      {"declared cap", canned_reply(200, exact), true},
      {"undeclared cap", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + exact, true},
      {"undeclared cap + 1", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + exact + "b", false},
      {"chunked cap + 1",
       "HTTP/1.1 500 X\r\nTransfer-Encoding: chunked\r\n\r\n400000\r\n" + exact + "\r\n1\r\nb\r\n0\r\n\r\n", false},
  };
  auto client = make_client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server([&](const qv::platform::testing::SeenRequest&) { return c.reply; });
    auto reply = client->send(request_to(server.url()));
    if (c.ok) {
      ASSERT_TRUE(reply.has_value()) << reply.error().text;
      EXPECT_EQ(reply->body.size(), kCap);
    } else {
      ASSERT_FALSE(reply.has_value());
      EXPECT_EQ(reply.error(),
                (HttpFailure{HttpFailureKind::BodyTooLarge, "response body exceeds the 4194304 byte cap"}));
    }
  }
}

TEST(CurlHttpClient, FailuresNameTheirStageAndCause) {
  const std::uint16_t port = closed_port();
  // The path and query stand for things that must not leak into error texts. The ends_with check
  // below proves that nothing follows the port.
  auto refused = make_client()->send(request_to(fmt::format("http://127.0.0.1:{}/api/v1/secret?token=t", port)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, HttpFailureKind::Request);
  EXPECT_TRUE(refused.error().text.ends_with(fmt::format(" (connect) at http://127.0.0.1:{}", port)))
      << refused.error().text;

  HttpClientSettings quick;
  // Short enough that the servers which hold the connection open do not cost the default 30
  // seconds.
  quick.total_timeout = 300ms;
  {
    // The server accepts the request and stays silent, so the time limit passes without a reply
    // head.
    LoopbackHttpServer silent([](const qv::platform::testing::SeenRequest&) { return std::string(); },
                              LoopbackHttpServer::After::Hold);
    auto r = make_client(quick)->send(request_to(silent.url()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpFailureKind::Request);
    EXPECT_NE(r.error().text.find(" (timeout) at http://127.0.0.1:"), std::string::npos) << r.error().text;
  }
  {
    // The head and 2 of 10 declared bytes arrive before the stall. The same timeout now counts as
    // Body, because head_done is already set.
    LoopbackHttpServer stalls([](const qv::platform::testing::SeenRequest&) { return "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab"; },
                              LoopbackHttpServer::After::Hold);
    auto r = make_client(quick)->send(request_to(stalls.url()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpFailureKind::Body);
    EXPECT_NE(r.error().text.find(" (timeout) at "), std::string::npos) << r.error().text;
  }
  {
    // Only 2 of 100 declared bytes come, and the connection ends instead of stalling, so the text
    // must not blame a timeout.
    LoopbackHttpServer breaks([](const qv::platform::testing::SeenRequest&) { return "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nab"; });
    auto r = make_client()->send(request_to(breaks.url()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, HttpFailureKind::Body);
    EXPECT_EQ(r.error().text.find("(timeout)"), std::string::npos) << r.error().text;
  }
}

TEST(CurlHttpClient, HeaderThatWouldBreakTheRequestIsNotSent) {
  LoopbackHttpServer server([](const qv::platform::testing::SeenRequest&) { return canned_reply(200, ""); });
  HttpRequest r = request_to(server.url());
  // Sent as it stands, this value would become two header lines.
  r.headers = {{"X-Signature", "abc\r\nX-Injected: 1"}};
  auto reply = make_client()->send(r);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, HttpFailureKind::Request);
  // The refusal happens before a handle is taken, so the server must have seen nothing at all.
  EXPECT_TRUE(server.seen().empty());
}

TEST(CurlHttpClient, ManyThreadsShareOneClient) {
  // Echoes the path, so a reply delivered to the wrong thread shows up as a wrong body.
  LoopbackHttpServer server([](const qv::platform::testing::SeenRequest& r) { return canned_reply(200, r.target); });
  auto client = make_client();
  constexpr int kThreads = 8;
  constexpr int kEach = 10;
  std::atomic<int> good{0};
  {
    // The jthreads join at the end of this block, so the count is final when it is checked.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while the threads run.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          const std::string path = fmt::format("/t{}/{}", t, i);
          auto reply = client->send(request_to(server.url(path)));
          if (reply && reply->status == 200 && reply->body == path) ++good;
        }
      });
    }
  }
  EXPECT_EQ(good.load(), kThreads * kEach);
}

}  // namespace
}  // namespace qv::platform
