/*
 * Runs the LAN client's framing functions against a scripted TLS peer and checks the parsed reply,
 * the error text or the retry flag. A script coroutine plays the server; Connected builds that
 * peer, connects to it and keeps both ends on one io_context, which run_while_serving then drives
 * for the request as well. Both network tests are tables whose rows each get a new connection, so
 * a reset or half-read reply cannot disturb the next row. The last test only compares a string.
 */
#include "core/transports/lan/http/lan_client_framing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "core/transports/lan/localsend/lan_data_path.h"
#include "testing/run_awaitable.h"
#include "testing/scripted_tls_peer.h"

namespace qv::lan {
namespace {

namespace asio = boost::asio;
using qv::testing::ScriptedTlsPeer;
using Tls = ScriptedTlsPeer::Tls;

// The 150 ms stall must stay below the 400 ms for which answer_with holds a connection open;
// otherwise the silent peer row would meet the end of the connection before the stall.
constexpr LanTimeouts kFramingBounds{.connect = std::chrono::milliseconds(2'000),
                                     .tls_handshake = std::chrono::milliseconds(2'000),
                                     .stall = std::chrono::milliseconds(150),
                                     .close = std::chrono::milliseconds(100)};

asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // as_tuple returns the timer's error code as a value, so a cancelled wait resumes normally
  // instead of throwing inside a script.
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Reads a request head, then answers `reply` as raw bytes and optionally ends
// the connection (TCP close without a close notification).
ScriptedTlsPeer::Script answer_with(std::string reply, bool end_after) {
  return [reply, end_after](Tls& tls, int) -> asio::awaitable<void> {
    std::string rest;
    (void)co_await ScriptedTlsPeer::read_head(tls, rest);
    if (!reply.empty()) co_await asio::async_write(tls, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    if (end_after) {
      boost::system::error_code ec;
      tls.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    } else {
      co_await pause_for(std::chrono::milliseconds(400));
    }
  };
}

// Resets the connection (RST) once `body_bytes` bytes of body have arrived.
ScriptedTlsPeer::Script reset_after_body(std::size_t body_bytes) {
  return [body_bytes](Tls& tls, int) -> asio::awaitable<void> {
    std::string rest;
    (void)co_await ScriptedTlsPeer::read_head(tls, rest);
    // Body bytes that read_head already took into rest count too: with body_bytes 100 and 30 bytes
    // in rest, 70 more are awaited. The comparison keeps the unsigned subtraction from wrapping,
    // and a body_bytes of 0 resets right after the head.
    std::vector<char> more(body_bytes > rest.size() ? body_bytes - rest.size() : 0);
    if (!more.empty()) co_await asio::async_read(tls, asio::buffer(more), asio::as_tuple(asio::use_awaitable));
    // A zero linger time turns the close into an abort, so it has to be set before close.
    tls.next_layer().set_option(asio::socket_base::linger(true, 0));
    tls.next_layer().close();
  };
}

// One connection to the peer through the real pinned connect.
struct Connected {
  explicit Connected(ScriptedTlsPeer::Script script) : peer(ctx, std::move(script)) {
    LanDataPath path(peer.fingerprint(), peer.base_url(), std::nullopt, kFramingBounds);
    auto c = qv::testing::run_while_serving(ctx, lan_data_connect(path));
    // The outer value says whether the coroutine finished, the inner one whether the connect
    // worked. On either failure conn stays null, which callers must check, since a constructor
    // cannot use ASSERT_TRUE to stop the test.
    EXPECT_TRUE(c && *c) << (c && !*c ? debug_data_plane_error(c->error()) : "connect did not finish");
    if (c && *c) conn = std::move(**c);
  }
  // Declared first, so it is built before the peer that takes it and destroyed after the peer and
  // the connection.
  asio::io_context ctx;
  ScriptedTlsPeer peer;
  std::unique_ptr<LanConnection> conn;
};

// Buffered GET through a connection whose reply is scripted.
ports::DataResult<LanReply> exchange(const std::string& reply, bool end_after) {
  Connected c(answer_with(reply, end_after));
  if (!c.conn) return ports::data_fail(ports::DataPlaneError::transport("no connection"));
  auto r = qv::testing::run_while_serving(
      c.ctx, write_lan_request_buffered(*c.conn, "GET", "/x", {}, kFramingBounds.stall));
  if (!r) return ports::data_fail(ports::DataPlaneError::transport("did not finish"));
  return std::move(*r);
}

crypto::Bytes bytes_of(std::string_view s) { return crypto::Bytes(s.begin(), s.end()); }

TEST(LanClientFramingNet, ReadsRepliesAsFramed) {
  struct Case {
    std::string name;
    std::string reply;
    bool end_after;
    std::optional<LanReply> want;
    std::string error;
  };
  // The text before the padding is 32 bytes, so 65,498 bytes of padding make 65,530, and the blank
  // line added in the table brings the head to 65,534.
  const std::string big_head = [] {
    std::string h = "HTTP/1.1 204 No Content\r\nX-Pad: ";
    h += std::string(65'530 - h.size(), 'p');
    return h;
  }();
  // A row with a want expects that exact reply, and error is compared only when want is empty. The
  // repeated length row covers three rules at once: header names match in any case, the later
  // value replaces 9, and "+3" reads as 3, so "abc" is kept from "abcdef".
  const std::vector<Case> cases = {
      {"no content-length", "HTTP/1.1 200 OK\r\n\r\nignored", false, LanReply{200, {}}, ""},
      {"no reason", "HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", false, LanReply{200, bytes_of("ok")}, ""},
      {"plus status", "HTTP/1.1 +200\r\n\r\n", false, LanReply{200, {}}, ""},
      {"reason before status", "HTTP/1.1 OK 200\r\n\r\n", false, std::nullopt, "bad status line"},
      {"later length wins, extra dropped", "HTTP/1.1 403 F\r\ncontent-length: 9\r\nCONTENT-LENGTH: +3\r\n\r\nabcdef",
       false, LanReply{403, bytes_of("abc")}, ""},
      {"bad length is 0", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\nabc", false, LanReply{200, {}}, ""},
      {"head of 65530 bytes", big_head + "\r\n\r\n", false, LanReply{204, {}}, ""},
      {"open head past the limit", "HTTP/1.1 200 OK\r\nX: " + std::string(70'000, 'x'), false, std::nullopt,
       "response header too large"},
      {"half a body then eof", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf!", true, LanReply{200, bytes_of("half!")},
       ""},
      {"eof in the head", "HTTP/1.1 200 OK\r\n", true, std::nullopt, "eof before response header"},
      {"silent peer", "", false, std::nullopt, "read resp: response header stalled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = exchange(c.reply, c.end_after);
    if (c.want) {
      ASSERT_TRUE(r) << debug_data_plane_error(r.error());
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), ports::DataPlaneError::transport(c.error));
    }
  }
}

// Chunks of given sizes, the same every time it is asked from chunk 0.
class FixedChunks final : public ports::BodySource {
 public:
  explicit FixedChunks(std::vector<std::size_t> sizes) {
    // The fill byte is computed before the chunk is added, so sizes {10, 20} give ten 'a' bytes
    // and then twenty 'b' bytes.
    for (auto n : sizes) chunks_.emplace_back(n, static_cast<std::uint8_t>('a' + chunks_.size()));
  }
  asio::awaitable<ports::DataResult<std::optional<std::span<const std::uint8_t>>>> next_chunk(std::uint64_t i) override {
    asked_.push_back(i);
    // An empty optional marks the end of the body. The spans returned for real chunks point into
    // chunks_, so they are valid only while this object lives.
    if (i >= chunks_.size()) co_return std::optional<std::span<const std::uint8_t>>{};
    co_return std::optional<std::span<const std::uint8_t>>(chunks_[i]);
  }
  const std::vector<std::uint64_t>& asked() const { return asked_; }

 private:
  std::vector<crypto::Bytes> chunks_;
  std::vector<std::uint64_t> asked_;
};

TEST(LanClientFramingNet, StreamedBodiesAndTheirRetryFlag) {
  struct Case {
    std::string name;
    ScriptedTlsPeer::Script script;
    std::vector<std::size_t> chunks;
    std::uint64_t declared;
    std::string error_prefix;  // empty: a 200 reply
    bool retry;
  };
  // A smaller chunk could be accepted whole by the socket buffers before the reset is noticed, and
  // the failure would then not come from the write.
  constexpr std::size_t kBig = 16 << 20;  // more than the socket buffers take
  // The two reset rows differ in what was sent before the failure: nothing but part of the first
  // chunk allows a retry, while one whole 100-byte chunk rules it out. The length rows send 40 or
  // 10 bytes against a declared 30, and neither may be retried.
  const std::vector<Case> cases = {
      {"exact", answer_with("HTTP/1.1 200 OK\r\n\r\n", false), {10, 20}, 30, "", false},
      {"ten bytes over", answer_with("HTTP/1.1 200 OK\r\n\r\n", false), {10, 30}, 30,
       "streamed body exceeds declared content-length", false},
      {"ends early", answer_with("HTTP/1.1 200 OK\r\n\r\n", false), {10}, 30, "streamed body is 10 bytes, declared 30",
       false},
      {"reset on the first chunk", reset_after_body(0), {kBig}, kBig, "write frame: ", true},
      {"reset after one whole chunk", reset_after_body(100), {100, kBig}, 100 + kBig, "write frame: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Connected conn(c.script);
    ASSERT_TRUE(conn.conn);
    FixedChunks body(c.chunks);
    auto r = qv::testing::run_while_serving(conn.ctx, write_lan_request(*conn.conn,
                                                                    "/s", c.declared, body, std::chrono::seconds(5)));
    ASSERT_TRUE(r);
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(*r) << debug_data_plane_error(r->error().error);
      EXPECT_EQ((*r)->status, 200);
      continue;
    }
    ASSERT_FALSE(*r);
    // Only the start is compared, because the system's own error text follows "write frame: ".
    EXPECT_TRUE(r->error().error.text.starts_with(c.error_prefix)) << r->error().error.text;
    EXPECT_EQ(r->error().retry, c.retry);
  }
}

TEST(LanClientFraming, RequestHeadIsFixed) {
  EXPECT_EQ(lan_request_head("GET", "/api/localsend/v2/info", 0),
            "GET /api/localsend/v2/info HTTP/1.1\r\nHost: data\r\nContent-Length: 0\r\nConnection: keep-alive\r\n"
            "Content-Type: application/octet-stream\r\n\r\n");
}

}  // namespace
}  // namespace qv::lan
