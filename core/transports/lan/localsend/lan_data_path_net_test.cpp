/*
 * Drives the LAN data client over loopback against a scripted TLS server that runs in the same
 * io_context, so client and server take turns on one thread of control. The server records the
 * request heads it reads and its peer counts accepted connections; the tests judge the client by
 * those two records as much as by its results. From them they tell whether a request went out, on
 * which connection, and whether a connection was dialled again. The last test replaces the
 * process-wide net binder and has to put the null one back when it ends.
 */
#include "core/transports/lan/localsend/lan_data_path.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "core/platform/net_bind/net_binder.h"
#include "core/transports/rungs.h"
#include "testing/log_capture.h"
#include "testing/run_awaitable.h"
#include "testing/scripted_tls_peer.h"

namespace qv::lan {
namespace {

namespace asio = boost::asio;
using ports::DataPlaneError;
using qv::testing::ScriptedTlsPeer;
using Tls = ScriptedTlsPeer::Tls;

// The bounds keep a hung peer from holding a test for more than seconds. Fields not named here,
// such as the busy-retry ones, keep their defaults.
constexpr LanTimeouts kPathBounds{.connect = std::chrono::milliseconds(2'000),
                                  .tls_handshake = std::chrono::milliseconds(2'000),
                                  .stall = std::chrono::milliseconds(2'000),
                                  .close = std::chrono::milliseconds(200)};

// 32 lower-case hex digits, the form the client accepts; the token test below shows that
// upper-case digits are refused.
const std::string kToken = "0123456789abcdef0123456789abcdef";

// Answers every request head on a connection with 200 (the "/info" check gets
// the server's 403), recording the heads; connection `close_after_first`
// ends after its first answer; with `drop_second`, the first connection reads
// its second request whole and ends without answering it.
struct KeepAliveServer {
  // The default of -1 equals no connection index, so by default connections stay open after an
  // answer.
  explicit KeepAliveServer(int close_after_first = -1, bool drop_second = false)
      : peer(ctx, [this, close_after_first, drop_second](Tls& tls, int index) -> asio::awaitable<void> {
          int served = 0;
          // Bytes read past a head stay here from one request to the next, because a read may
          // bring in part of the body or of the following request.
          std::string rest;
          for (;;) {
            std::string head = co_await ScriptedTlsPeer::read_head(tls, rest);
            if (head.empty()) co_return;
            heads.push_back(head);
            // Skip the body the head announces.
            const auto at = head.find("Content-Length: ");
            // 16 is the length of "Content-Length: ", so stoul starts at the first digit and stops
            // at the line end. A head without the field counts as having no body.
            std::size_t len = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
            while (rest.size() < len) {
              std::array<char, 4096> buf{};
              auto [ec, n] = co_await tls.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
              if (ec) co_return;
              rest.append(buf.data(), n);
            }
            // Erasing just the body keeps what was read beyond it, which is the start of the next
            // head.
            rest.erase(0, len);
            // The count is kept per connection and is tested after the body was consumed. On
            // connection 0 the first request makes it 1 and is answered; the second makes it 2 and
            // the connection ends without a reply.
            if (drop_second && index == 0 && ++served == 2) {
              boost::system::error_code ec;
              // Shutting down the TCP layer directly sends no TLS close message, so the client
              // meets a bare end of stream.
              tls.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
              co_return;
            }
            // The space after "info" makes the match cover the whole path, so a longer path or one
            // with a query gets the 200.
            const bool info = head.starts_with("GET /api/localsend/v2/info ");
            const std::string reply = info ? "HTTP/1.1 403 Forbidden\r\nContent-Length: 25\r\n\r\n{\"error\":\"info-disabled\"}"
                                           : "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
            co_await asio::async_write(tls, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
            // Tested after the write, so the client has its complete answer before the connection
            // turns out to be closed.
            if (index == close_after_first) {
              boost::system::error_code ec;
              tls.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
              co_return;
            }
          }
        }) {}
  // Declared before the peer because members are built in this order: the peer takes the context,
  // and its handler appends to the heads. Destruction runs the other way, so the peer goes first.
  asio::io_context ctx;
  std::vector<std::string> heads;
  ScriptedTlsPeer peer;
};

std::string upper(std::string s) {
  // toupper is undefined for negative values, which a plain char may hold, hence the step through
  // unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(LanDataPathNet, PinsTheCertificateBeforeAnyRequestByte) {
  struct Case {
    std::string name;
    // Makes the pin from the server's real fingerprint, which is not known until that case's
    // server exists.
    std::function<std::string(const std::string&)> fp;
    std::optional<std::string> error;
    // A wrong pin still costs one accepted connection, since the certificate is seen in the
    // handshake. A pin refused for its form costs none.
    int accepted;
  };
  const std::vector<Case> cases = {
      {"right pin", [](const std::string& fp) { return fp; }, std::nullopt, 1},
      {"upper-case pin", [](const std::string& fp) { return upper(fp); }, std::nullopt, 1},
      {"wrong pin", [](const std::string&) { return std::string(64, 'e'); },
       "TLS pin/handshake: invalid peer certificate: TLS pin mismatch", 1},
      {"64 zeros", [](const std::string&) { return std::string(64, '0'); },
       "no signed control-plane tlsCertFp (unpinned data connection)", 0},
      {"63 digits", [](const std::string& fp) { return fp.substr(1); },
       "no signed control-plane tlsCertFp (unpinned data connection)", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeepAliveServer s;
    LanDataPath path(c.fp(s.peer.fingerprint()), s.peer.base_url(), std::nullopt, kPathBounds);
    auto r = qv::testing::run_while_serving(s.ctx, path.http_exchange_body("GET", "/api/localsend/v2/info", {}));
    // The outer result says whether the run finished, the inner one whether the exchange
    // succeeded.
    ASSERT_TRUE(r);
    if (c.error) {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error(), DataPlaneError::pin_failed(*c.error));
      EXPECT_TRUE(s.heads.empty()) << "no request may follow a refused certificate";
    } else {
      ASSERT_TRUE(*r) << debug_data_plane_error(r->error());
      // A 403 is a successful exchange at this level: it proves that the request went out and an
      // answer came back after the pin matched.
      EXPECT_EQ((*r)->status, 403);
    }
    EXPECT_EQ(s.peer.accepted(), c.accepted);
  }
}

// A body of fixed chunks.
class ChunkList final : public ports::BodySource {
 public:
  explicit ChunkList(std::vector<std::string> chunks) : chunks_(std::move(chunks)) {}
  // The span points into the stored chunk, so it is valid as long as this object lives. An empty
  // optional marks the end of the body.
  asio::awaitable<ports::DataResult<std::optional<std::span<const std::uint8_t>>>> next_chunk(std::uint64_t i) override {
    if (i >= chunks_.size()) co_return std::optional<std::span<const std::uint8_t>>{};
    co_return std::optional<std::span<const std::uint8_t>>(
        std::span(reinterpret_cast<const std::uint8_t*>(chunks_[i].data()), chunks_[i].size()));
  }

 private:
  std::vector<std::string> chunks_;
};

// Expects four heads on one connection: the pin check first, then two in-memory uploads, then the
// streamed one.
TEST(LanDataPathNet, OneConnectionCarriesTheRungCheckAndEveryRequest) {
  KeepAliveServer s;
  auto body = std::make_shared<ChunkList>(std::vector<std::string>{"abc", "def"});
  // The closure has a name because the coroutine reaches its captures through it; a temporary
  // closure would be gone by the time the coroutine resumed.
  auto run = [&]() -> asio::awaitable<bool> {
    auto path = co_await transports::check_data_endpoint_pin(ports::RungClass::LanDirect, s.peer.fingerprint(),
                                                            s.peer.base_url(), kPathBounds);
    // EXPECT with an explicit co_return, since ASSERT expands to a plain return, which a coroutine
    // may not contain.
    EXPECT_TRUE(path);
    if (!path) co_return false;
    auto a = co_await (*path)->upload({}, {}, kToken, 0, crypto::Bytes(100, 1));
    auto b = co_await (*path)->upload({}, {}, kToken, 100, crypto::Bytes(100, 2));
    // The declared length of 6 is the sum of the two 3-byte chunks, and offset 200 follows the two
    // 100-byte uploads.
    auto c = co_await (*path)->upload_stream({}, {}, kToken, 200, 6, body);
    // The first test of each pair covers the transport, the dereferenced one the answer to the
    // upload.
    EXPECT_TRUE(a && *a && b && *b && c && *c);
    co_await (*path)->close();
    co_return true;
  };
  auto r = qv::testing::run_while_serving(s.ctx, run());
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(s.peer.accepted(), 1);
  // ASSERT, because the lines below index into the heads.
  ASSERT_EQ(s.heads.size(), 4u);
  EXPECT_TRUE(s.heads[1].starts_with(
      "POST /api/localsend/v2/upload?sessionId=00000000000000000000000000000000&fileId=00000000000000000000000000000000"
      "&token=" + kToken + "&offset=0 HTTP/1.1\r\n"))
      << s.heads[1];
  EXPECT_TRUE(s.heads[3].starts_with("POST /api/localsend/v2/upload-stream?")) << s.heads[3];
}

TEST(LanDataPathNet, ReplacesAClosedIdleConnectionOnlyWhenNothingWasTaken) {
  // In memory: the idle connection the server closed is replaced unseen.
  {
    // Connection 0 ends after answering the first upload. The second upload therefore needs
    // connection 1, which makes two accepted.
    KeepAliveServer s(0);
    LanDataPath path(s.peer.fingerprint(), s.peer.base_url(), std::nullopt, kPathBounds);
    auto run = [&]() -> asio::awaitable<bool> {
      auto a = co_await path.upload({}, {}, kToken, 0, crypto::Bytes(10, 1));
      auto b = co_await path.upload({}, {}, kToken, 10, crypto::Bytes(10, 1));
      co_return a && *a && b && *b;
    };
    auto r = qv::testing::run_while_serving(s.ctx, run());
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    EXPECT_EQ(s.peer.accepted(), 2);
  }
  // Streamed: the idle connection takes the request and ends without an
  // answer. An empty body is sent again; a body with a whole chunk written is not.
  for (bool empty_body : {true, false}) {
    SCOPED_TRACE(empty_body);
    KeepAliveServer s(-1, true);
    LanDataPath path(s.peer.fingerprint(), s.peer.base_url(), std::nullopt, kPathBounds);
    auto run = [&]() -> asio::awaitable<ports::DataResult<bool>> {
      // Uses up the one answer that connection 0 gives, so the streamed request below goes out on
      // an idle connection that will be dropped.
      auto a = co_await path.upload({}, {}, kToken, 0, {});
      EXPECT_TRUE(a && *a);
      std::vector<std::string> chunks;
      if (!empty_body) chunks.push_back("0123456789");
      co_return co_await path.upload_stream({}, {}, kToken, 0, empty_body ? 0 : 10,
                                            std::make_shared<ChunkList>(std::move(chunks)));
    };
    auto r = qv::testing::run_while_serving(s.ctx, run());
    ASSERT_TRUE(r);
    if (empty_body) {
      EXPECT_TRUE(*r && **r);
      // The repeat arrives on connection 1, to which the drop does not apply, so it is answered.
      EXPECT_EQ(s.peer.accepted(), 2);
    } else {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error(), DataPlaneError::transport("eof before response header"));
      // One accepted connection shows that the request was not repeated: the server had already
      // received the chunk, and the client cannot tell what became of it.
      EXPECT_EQ(s.peer.accepted(), 1);
    }
  }
}

TEST(LanDataPathNet, RefusesBadTokensBeforeConnecting) {
  KeepAliveServer s;
  LanDataPath path(s.peer.fingerprint(), s.peer.base_url(), std::nullopt, kPathBounds);
  // The cases are a wrong length with a space, upper-case digits, and a valid token followed by a
  // line break and a header line. The token goes into the request line, where such a break would
  // end the line early.
  for (std::string token : {"x y", "0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcdef\r\nX: 1"}) {
    SCOPED_TRACE(token);
    auto a = qv::testing::run_while_serving(s.ctx, path.upload({}, {}, token, 0, {}));
    auto b = qv::testing::run_while_serving(s.ctx, path.upload_stream({}, {}, token, 0, 0, std::make_shared<ChunkList>(std::vector<std::string>{})));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->error(), DataPlaneError::transport("bad upload token"));
    EXPECT_EQ(b->error(), DataPlaneError::transport("bad upload token"));
  }
  // Zero after six calls shows that the token is checked before the client dials.
  EXPECT_EQ(s.peer.accepted(), 0);
}

// Records the network each pinned socket was tied to.
class RecordingBinder final : public platform::NetBinder {
 public:
  bool pin_active() override { return true; }
  // Reports success without touching the socket, so the loopback connection works as usual.
  Result<platform::PinOutcome> pin(int, platform::PinTarget target) override {
    targets.push_back(target);
    return platform::PinOutcome::Done;
  }
  void unpin(int) override { ++unpinned; }
  std::optional<std::array<std::uint8_t, 4>> local_ipv4() override { return std::nullopt; }
  std::vector<platform::PinTarget> targets;
  std::atomic<int> unpinned{0};
};

TEST(LanDataPathNet, RungsDialUnderTheirPinTargetAndWarnOnAWrongCertificate) {
  auto binder = std::make_shared<RecordingBinder>();
  platform::register_net_binder(binder);
  struct Case {
    ports::RungClass cls;
    platform::PinTarget target;
  };
  for (const auto& c : {Case{ports::RungClass::LanDirect, platform::PinTarget::Wifi},
                        Case{ports::RungClass::PeerWifi, platform::PinTarget::PeerGroup}}) {
    SCOPED_TRACE(ports::rung_class_name(c.cls));
    // The binder is shared by both cases, and the refused dial of the previous case also left its
    // target here.
    binder->targets.clear();
    KeepAliveServer s;
    transports::LanDataRung rung(c.cls, s.peer.fingerprint(), s.peer.base_url(), kPathBounds);
    auto opened = qv::testing::run_while_serving(s.ctx, rung.open());
    ASSERT_TRUE(opened && *opened);
    EXPECT_EQ(binder->targets, std::vector<platform::PinTarget>{c.target});
    // The counter runs on across cases, so the check is on its growth and not on its value.
    const int before = binder->unpinned;
    // Destroying the opened path closes its connection, and that has to release the pin exactly
    // once.
    opened->value().reset();
    EXPECT_EQ(binder->unpinned, before + 1) << "the pin record goes back to the binder";

    qv::testing::LogCapture logs;
    transports::LanDataRung wrong(c.cls, std::string(64, 'e'), s.peer.base_url(), kPathBounds);
    auto refused = qv::testing::run_while_serving(s.ctx, wrong.open());
    ASSERT_TRUE(refused && !*refused);
    EXPECT_EQ(refused->error().kind, DataPlaneError::Kind::PinFailed);
    bool warned = false;
    for (const auto& e : logs.events()) {
      // Other log lines are allowed. The flag makes the test fail if the warning is missing, when
      // the checks in this loop would not run.
      if (e.message != "a data endpoint answered with the WRONG pinned certificate; refusing this rung") continue;
      warned = true;
      EXPECT_EQ(e.target, "qv::wire::lan");
      EXPECT_NE(e.fields.find(std::string(" class=") + std::string(ports::rung_class_name(c.cls))), std::string::npos)
          << e.fields;
      EXPECT_NE(e.fields.find("TLS pin mismatch"), std::string::npos) << e.fields;
    }
    EXPECT_TRUE(warned);
  }
  // The registration is process-wide, so without this later tests would still dial through this
  // binder.
  platform::register_net_binder(nullptr);
}

}  // namespace
}  // namespace qv::lan
