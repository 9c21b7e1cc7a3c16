/*
 * Exercises the LAN control line over TCP sockets, on loopback except for one test that spans two
 * network namespaces. Bytes written by a raw peer socket, or by a dialled line, cross the kernel
 * into the accepted end, where the line's receive turns them into messages or a fixed error. The
 * coroutines advance only while a test runs its io_context, so a typical test first writes
 * synchronously and then runs the receive. Results are often nested: an empty outer value means
 * the coroutine did not finish in time, while the inner one carries its outcome. Both fixtures
 * declare their io_context first so that it outlives the sockets built on it.
 */
#include "core/transports/lan/control_net.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/platform/peer_wifi/awdl_dial_tokens.h"
#include "core/wires/lan/control_tcp/control_line_format.h"
#include "core/platform/runtime/timeout.h"
#include "core/transports/lan/tcp_stream_internal.h"
#include "testing/log_capture.h"
#include "testing/netns_pair.h"
#include "testing/run_awaitable.h"
#include "testing/tcp_line_transport.h"

namespace qv::lan {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using qv::testing::run_awaitable;
using wires::ControlMessage;

// The silent_carrier bound is left at its default, and the probing test's expected 3'000 ms rests
// on that default. The close bound of 150 ms is what ends the wait in
// CloseGivesUpBehindAStuckSend, and the connect bound of 200 ms is the "0.2s" in the silent dial's
// error text.
constexpr LanTimeouts kShortBounds{.connect = std::chrono::milliseconds(200),
                                   .tls_handshake = std::chrono::milliseconds(200),
                                   .stall = std::chrono::milliseconds(200),
                                   .close = std::chrono::milliseconds(150)};

// Drives `ctx` until `done` holds (a 10 s guard against a hung test).
void drive_until(asio::io_context& ctx, const std::function<bool()>& done) {
  // An io_context that has run out of work stays stopped, and run_for would then return at once
  // without running anything. Hence the restart here, for whatever ran before, and after each
  // slice. The predicate is looked at only between the 5 ms slices. Reaching the guard is not
  // reported, so callers must check their condition again afterwards.
  ctx.restart();
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < guard) {
    ctx.run_for(std::chrono::milliseconds(5));
    ctx.restart();
  }
}

// Runs a void awaitable to its end; false when it did not finish.
bool run_to_end(asio::io_context& ctx, asio::awaitable<void> a) {
  // The wrapper gives the void awaitable a value, so that an empty optional from run_awaitable can
  // mean "did not finish". It takes the awaitable as a parameter, not a capture, which keeps it in
  // the coroutine's own frame while it is suspended.
  auto wrapped = [](asio::awaitable<void> inner) -> asio::awaitable<bool> {
    co_await std::move(inner);
    co_return true;
  };
  return run_awaitable(ctx, wrapped(std::move(a))).has_value();
}

// A control line under test (the accepted end of a loopback pair) and the raw
// socket of its peer, which writes and reads bytes as they are.
struct LinePair {
  explicit LinePair(std::optional<std::string> pending = std::nullopt) {
    boost::system::error_code ec;
    // Socket a plays the raw peer and b becomes the line's end. The descriptor has to be noted
    // before b is moved into the stream; the line's stream still owns it, so tests may query fd
    // but must not close it.
    auto [a, b] = qv::testing::loopback_socket_pair(ctx, ec);
    EXPECT_FALSE(ec) << ec.message();
    peer = std::move(a);
    fd = b.native_handle();
    line = wrap_control_stream(make_dialed_stream(std::move(b), std::nullopt), std::move(pending), std::nullopt,
                               kShortBounds);
  }
  // Blocks until the kernel has taken all the bytes, and the line cannot read meanwhile because
  // nothing runs ctx. What a test writes in one go must therefore fit the socket buffers; the
  // largest case here is 262146 bytes, the over-limit line with its line feed.
  void peer_writes(std::string_view bytes) { asio::write(peer, asio::buffer(bytes.data(), bytes.size())); }
  // Flattens the two result layers. A receive that never finished becomes an Internal error, a
  // kind the tests here do not expect from a line, so a hang cannot pass for a Transport or
  // Protocol failure.
  Result<ControlMessage> recv() {
    auto r = run_awaitable(ctx, line->recv());
    if (!r) return fail(ErrorKind::Internal, "recv did not finish");
    return std::move(*r);
  }
  asio::io_context ctx;
  tcp::socket peer{ctx};
  int fd = -1;  // the line's own socket
  std::unique_ptr<LanControlLine> line;
};

// Builds a valid cancel line of exactly content_bytes, line feed not counted. The head takes 30
// bytes and the tail 2, so a size of 262144 leaves 262112 letters for the session id. Sizes below
// 32 would wrap around in the unsigned subtraction.
std::string cancel_line_of_size(std::size_t content_bytes) {
  const std::string head = R"({"type":"cancel","sessionId":")";
  const std::string tail = R"("})";
  return head + std::string(content_bytes - head.size() - tail.size(), 'a') + tail;
}

// One carriage return before the line feed belongs to the line ending; a second one is left in the
// content and makes the line a Protocol error. The size limit applies to the content alone: 262144
// bytes plus a line feed pass, and one byte more fails. Each case gets a fresh pair, since an
// over-long line leaves its reader failing for good.
TEST(LanControlLineNet, LineEndingsAndLimits) {
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<ControlMessage> want;
    std::string error;  // a part of the failure text when want is empty
  };
  const std::string at_limit = cancel_line_of_size(wires::lan::kMaxControlLineBytes);
  const std::string over_limit = cancel_line_of_size(wires::lan::kMaxControlLineBytes + 1);
  const std::vector<Case> cases = {
      {"lf", "{\"type\":\"link-ping\"}\n", ControlMessage{wires::LinkPing{}}, ""},
      {"crlf", "{\"type\":\"link-ping\"}\r\n", ControlMessage{wires::LinkPing{}}, ""},
      {"crcrlf", "{\"type\":\"link-ping\"}\r\r\n", std::nullopt, "newline"},
      {"at limit", at_limit + "\n",
       ControlMessage{wires::Cancel{.session_id = std::string(at_limit.size() - 32, 'a')}}, ""},
      {"over limit", over_limit + "\n", std::nullopt, "control line exceeds 262144 bytes before newline"},
      {"not utf-8", "{\"type\":\"cancel\",\"sessionId\":\"\xff\"}\n", std::nullopt, "control line not utf-8: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinePair p;
    p.peer_writes(c.bytes);
    auto r = p.recv();
    if (c.want) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::Protocol);
      EXPECT_NE(r.error().text.find(c.error), std::string::npos) << r.error().text;
    }
  }
}

// The pending line is itself of an unknown kind, which shows that it goes through the same
// decoding and skipping as lines from the socket. The first receive passes over it and returns the
// pong; the second passes over "another-future" and returns the ping, which makes two log entries.
TEST(LanControlLineNet, SkipsUnknownKindsAndReturnsPendingLineFirst) {
  qv::testing::LogCapture logs;
  LinePair p(std::string(R"({"type":"future-kind","x":1})"));
  p.peer_writes("{\"type\":\"link-pong\"}\n{\"type\":\"another-future\"}\n{\"type\":\"link-ping\"}\n");
  auto first = p.recv();
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(*first, ControlMessage{wires::LinkPong{}});
  auto second = p.recv();
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(*second, ControlMessage{wires::LinkPing{}});
  EXPECT_EQ(logs.count("skipped unknown control line kind (forward-compat)"), 2u);
}

TEST(LanControlLineNet, CancelledReceiveKeepsThePartialLine) {
  LinePair p;
  p.peer_writes("{\"type\":\"link-");
  // There are two layers here: the outer value says that the run finished, the empty inner one
  // that the 50 ms ran out and the receive was cancelled. The bytes already taken from the socket
  // must survive this, or the "ping" half written next would start a broken line.
  auto timed = run_awaitable(p.ctx, with_timeout(std::chrono::milliseconds(50), p.line->recv()));
  ASSERT_TRUE(timed);
  EXPECT_FALSE(*timed) << "a half line must not complete a receive";
  p.peer_writes("ping\"}\n");
  auto r = p.recv();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, ControlMessage{wires::LinkPing{}});
  // The stream now ends exactly between two lines, so the text is the plain closure one and not
  // the mid-message one. This also shows that no remnant of the resumed line stayed behind in the
  // reader.
  p.peer.shutdown(tcp::socket::shutdown_send);
  auto after = p.recv();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().text, "control stream closed by peer");
}

// Where the stream ends decides the text: after a whole line, inside a line, or inside the very
// first line while peeking. The peek keeps its own wording even though some bytes had arrived.
TEST(LanControlLineNet, EndOfStreamTexts) {
  {
    LinePair p;
    p.peer_writes("{\"type\":\"link-ping\"}\n");
    p.peer.shutdown(tcp::socket::shutdown_send);
    ASSERT_TRUE(p.recv());
    EXPECT_EQ(p.recv().error(), QvError(ErrorKind::Transport, "control stream closed by peer"));
  }
  {
    LinePair p;
    p.peer_writes("{\"type\":");
    p.peer.shutdown(tcp::socket::shutdown_send);
    EXPECT_EQ(p.recv().error(), QvError(ErrorKind::Transport, "control stream closed mid-message (no newline)"));
  }
  {
    asio::io_context ctx;
    boost::system::error_code ec;
    auto [a, b] = qv::testing::loopback_socket_pair(ctx, ec);
    ASSERT_FALSE(ec);
    asio::write(a, asio::buffer(std::string_view("{\"type\"")));
    a.shutdown(tcp::socket::shutdown_send);
    auto stream = make_dialed_stream(std::move(b), std::nullopt);
    auto r = run_awaitable(ctx, peek_control_line(*stream));
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error(), QvError(ErrorKind::Transport, "control stream closed before first line"));
  }
}

TEST(LanControlLineNet, PeekReadsOnlyTheFirstLineAndWrapHandsItOn) {
  asio::io_context ctx;
  boost::system::error_code ec;
  auto [a, b] = qv::testing::loopback_socket_pair(ctx, ec);
  ASSERT_FALSE(ec);
  // Both lines go out in a single write, so a peek that read in larger chunks would swallow the
  // ping and the second receive would find nothing. The peeked text comes back without its
  // carriage return and line feed, the form in which a pending line is handed on.
  asio::write(a, asio::buffer(std::string_view("{\"type\":\"link-pong\"}\r\n{\"type\":\"link-ping\"}\n")));
  std::unique_ptr<ports::RawStream> stream = make_dialed_stream(std::move(b), std::nullopt);
  auto first = run_awaitable(ctx, peek_control_line(*stream));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, R"({"type":"link-pong"})");
  auto line = wrap_control_stream(std::move(stream), std::move(**first), std::nullopt);
  auto m1 = run_awaitable(ctx, line->recv());
  auto m2 = run_awaitable(ctx, line->recv());
  ASSERT_TRUE(m1 && *m1 && m2 && *m2);
  EXPECT_EQ(**m1, ControlMessage{wires::LinkPong{}});
  EXPECT_EQ(**m2, ControlMessage{wires::LinkPing{}});
}

TEST(LanControlLineNet, CloseHalfClosesAndReceivingGoesOn) {
  LinePair p;
  ASSERT_TRUE(run_to_end(p.ctx, p.line->close()));
  std::array<char, 8> buf{};
  boost::system::error_code ec;
  // A read of zero bytes with eof shows that the sending direction was shut down. The opposite
  // direction is still open, so the ping written afterwards must reach the line.
  const std::size_t n = p.peer.read_some(asio::buffer(buf), ec);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(ec, asio::error::eof);
  p.peer_writes("{\"type\":\"link-ping\"}\n");
  auto r = p.recv();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, ControlMessage{wires::LinkPing{}});
}

TEST(LanControlLineNet, CloseGivesUpBehindAStuckSend) {
  LinePair p;
  // The peer never reads, so a long line fills both socket buffers and the
  // send holds the writer.
  std::optional<Status> sent;
  // The session id is 32 << 20 = 33554432 bytes, meant to be far more than the socket buffers
  // take. The check after 50 ms confirms that the send really is stuck; without it, the close
  // below would not be tested behind a busy writer.
  qv::testing::spawn_awaitable(p.ctx, p.line->send(wires::Cancel{.session_id = std::string(32 << 20, 'a')}), sent);
  p.ctx.restart();
  p.ctx.run_for(std::chrono::milliseconds(50));
  ASSERT_FALSE(sent);
  std::optional<bool> closed;
  auto close_then_true = [](LanControlLine& l) -> asio::awaitable<bool> {
    co_await l.close();
    co_return true;
  };
  qv::testing::spawn_awaitable(p.ctx, close_then_true(*p.line), closed);
  drive_until(p.ctx, [&] { return closed.has_value(); });
  EXPECT_TRUE(closed);
  EXPECT_FALSE(sent) << "close must not wait for the stuck send";
  // Closing the peer breaks the connection under the blocked write, so the send that close left
  // alone now ends with its own error instead of staying pending.
  p.peer.close();
  drive_until(p.ctx, [&] { return sent.has_value(); });
  ASSERT_TRUE(sent);
  ASSERT_FALSE(*sent);
  EXPECT_TRUE(sent->error().text.starts_with("control send: ")) << sent->error().text;
}

// Asks through the base interface, as code holding any control transport would. Both addresses are
// empty because the fixture passes no peer address and wrapping never sets a local one.
TEST(LanControlLineNet, AnswersTheLanSlots) {
  LinePair p;
  const ports::ControlTransport& t = *p.line;
  EXPECT_FALSE(t.is_ble());
  EXPECT_FALSE(t.is_sealed());
  EXPECT_TRUE(t.is_lan());
  EXPECT_TRUE(t.is_direct());
  EXPECT_EQ(t.lane_id(), wire::kNoLane);
  EXPECT_FALSE(t.peer_addr());
  EXPECT_FALSE(t.local_addr());
}

// ---- dialling and accepting ---------------------------------------------

struct Listening {
  Listening() {
    // Port 0 lets the system choose a free port, so `at` must be read back from the listener
    // before anything can dial it.
    auto l = bind_control_listener(ctx.get_executor(), SocketEndpoint(asio::ip::address_v4::loopback(), 0), kShortBounds);
    EXPECT_TRUE(l) << l.error().text;
    listener = std::move(*l);
    at = *listener->local_addr();
  }
  asio::io_context ctx;
  std::unique_ptr<ControlListener> listener;
  SocketEndpoint at;
};

int socket_option(int fd, int level, int name) {
  int value = -1;
  socklen_t len = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &len), 0);
  return value;
}

// While the line probes a silent peer, its socket sends keep-alives after a
// third of the silent-carrier bound and gives up on a probe or data left
// unanswered for the bound; after, it behaves as the system's own again.
TEST(LanControlLineNet, ProbingASilentPeerSetsTheSocketFromTheSilentCarrierBound) {
  LinePair p;
  ASSERT_GE(p.fd, 0);
  const struct {
    bool probing;
    int keepalive;
    int idle_s;
    int user_timeout_ms;
  } steps[] = {{true, 1, 1, 3'000}, {true, 1, 1, 3'000}, {false, 0, 1, 0}};
  EXPECT_EQ(socket_option(p.fd, SOL_SOCKET, SO_KEEPALIVE), 0);
  EXPECT_EQ(socket_option(p.fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 0);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.probing ? "probing" : "not probing");
    p.line->probe_silent_peer(s.probing);
    EXPECT_EQ(socket_option(p.fd, SOL_SOCKET, SO_KEEPALIVE), s.keepalive);
    EXPECT_EQ(socket_option(p.fd, IPPROTO_TCP, TCP_KEEPIDLE), s.idle_s);
    EXPECT_EQ(socket_option(p.fd, IPPROTO_TCP, TCP_USER_TIMEOUT), s.user_timeout_ms);
  }
  // The line still carries lines.
  p.peer_writes("{\"type\":\"link-ping\"}\n");
  auto got = p.recv();
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(*got, ControlMessage{wires::LinkPing{}});
}

// The carrier between two hosts goes silent (every segment of the line
// dropped, the link still up): a line that probes its peer ends its waiting
// receive with the kernel's time-out, where one that does not would wait on.
TEST(LanControlLineNet, AProbingLineWhoseCarrierGoesSilentEndsItsReceive) {
  auto pair = qv::testing::NetnsPair::create();
  if (!pair) GTEST_SKIP() << pair.error();
  const auto& a = (*pair)->a();
  const auto& b = (*pair)->b();
  constexpr std::uint16_t kPort = 54871;
  asio::io_context ctx;
  tcp::acceptor acceptor(ctx);
  tcp::socket client(ctx);
  {
    // A socket belongs to the network namespace its thread is in when the socket is created, and
    // keeps it afterwards. The scopes therefore need to cover only the opening of each socket; the
    // connect and accept below work from outside them.
    qv::testing::NetnsThreadScope in_b(b);
    ASSERT_TRUE(in_b.ok()) << in_b.error();
    const tcp::endpoint at(asio::ip::make_address(b.ipv4), kPort);
    acceptor.open(at.protocol());
    acceptor.bind(at);
    acceptor.listen();
  }
  {
    qv::testing::NetnsThreadScope in_a(a);
    ASSERT_TRUE(in_a.ok()) << in_a.error();
    client.open(tcp::v4());
  }
  // The kernel completes the handshake from the listen backlog, so this blocking connect returns
  // before accept is called. The cut has to come after both, because it would stop the handshake
  // as well.
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  auto line = wrap_control_stream(make_dialed_stream(std::move(client), std::nullopt), std::nullopt, std::nullopt);
  line->probe_silent_peer(true);
  // From here neither an end of stream nor a reset can reach the client, which leaves the kernel's
  // own timers as the only thing that can end the receive.
  ASSERT_TRUE((*pair)->cut_tcp_port(kPort));

  std::optional<Result<ControlMessage>> got;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { got = co_await line->recv(); }, asio::detached);
  // A guard against a hang only: the kernel gives up within a few seconds.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!got && std::chrono::steady_clock::now() < guard) ctx.run_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(got.has_value()) << "the receive still waits";
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error().kind, ErrorKind::Transport);
  EXPECT_TRUE(got->error().text.starts_with("control recv: ")) << got->error().text;
  EXPECT_NE(got->error().text.find("timed out"), std::string::npos) << got->error().text;
}

TEST(LanControlDialNet, DialAndAcceptExchangeLinesAndCarryTheirAddresses) {
  Listening l;
  LanControlDialer dialer(kShortBounds);
  // Dialling and accepting can follow each other in one coroutine because the backlog completes
  // the connection before it is accepted. EXPECT with an explicit co_return stands in for ASSERT,
  // whose plain return is not allowed in a coroutine.
  auto both = [&]() -> asio::awaitable<bool> {
    auto dialled = co_await dialer.dial_control_transport(l.at);
    auto accepted = co_await l.listener->accept_control_transport();
    EXPECT_TRUE(dialled && accepted);
    if (!dialled || !accepted) co_return false;
    auto& [srv, peer] = *accepted;
    EXPECT_FALSE((*dialled)->peer_addr());
    EXPECT_EQ((*dialled)->local_addr(), ports::socket_addr_of(peer));
    EXPECT_FALSE(srv->peer_addr());
    EXPECT_FALSE(srv->local_addr());
    EXPECT_TRUE(co_await (*dialled)->send(wires::LinkPing{}));
    auto got = co_await srv->recv();
    EXPECT_TRUE(got && *got == ControlMessage{wires::LinkPing{}});
    EXPECT_TRUE(co_await srv->send(wires::LinkPong{}));
    auto back = co_await (*dialled)->recv();
    EXPECT_TRUE(back && *back == ControlMessage{wires::LinkPong{}});
    co_return true;
  };
  auto r = run_awaitable(l.ctx, both());
  EXPECT_TRUE(r && *r);
}

TEST(LanControlDialNet, DialTokenPrecedesTheFirstLineOnlyWhereRegistered) {
  for (bool registered : {true, false}) {
    SCOPED_TRACE(registered);
    Listening l;
    platform::AwdlDialToken token{};
    // Gives every position a different value, 0xA0, 0xA1 and so on, so that a reordered or
    // shortened token would show in the comparison.
    for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(0xA0 + i);
    if (registered) platform::register_awdl_dial_token(ports::socket_addr_of(l.at), token);
    LanControlDialer dialer(kShortBounds);
    auto run = [&]() -> asio::awaitable<std::string> {
      auto dialled = co_await dialer.dial_control_transport(l.at);
      // Accepts the raw stream, not a control line, so that the token bytes can be seen exactly as
      // they arrive ahead of the first line.
      auto accepted = co_await l.listener->accept_control_stream();
      if (!dialled || !accepted) co_return std::string("dial or accept failed");
      EXPECT_TRUE(co_await (*dialled)->send(wires::LinkPing{}));
      // The half-close ends the read loop below; without it the last read would wait for more
      // bytes.
      co_await (*dialled)->close();
      std::string seen;
      std::array<std::uint8_t, 64> buf{};
      for (;;) {
        auto n = co_await accepted->stream->read_some(buf);
        if (!n || *n == 0) break;
        seen.append(reinterpret_cast<const char*>(buf.data()), *n);
      }
      co_return seen;
    };
    auto seen = run_awaitable(l.ctx, run());
    // Comes before the assertion, which may leave the test, so that no token stays registered for
    // a port that a later listener could be given. It runs in the unregistered round too.
    platform::forget_awdl_dial_token(ports::socket_addr_of(l.at));
    ASSERT_TRUE(seen);
    const std::string line = "{\"type\":\"link-ping\"}\n";
    if (registered) {
      EXPECT_EQ(*seen, std::string(token.begin(), token.end()) + line);
    } else {
      EXPECT_EQ(*seen, line);
    }
  }
}

TEST(LanControlDialNet, RefusedFailsAtOnceAndSilenceAfterTheBound) {
  asio::io_context ctx;
  // Refused: a port nobody listens on any more.
  SocketEndpoint closed_port;
  {
    tcp::acceptor a(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    closed_port = a.local_endpoint();
  }
  auto refused = run_awaitable(ctx, control_dial(closed_port, kShortBounds));
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().kind, ErrorKind::Transport);
  EXPECT_TRUE(refused->error().text.starts_with("connect control " + socket_addr_text(closed_port) + ": "))
      << refused->error().text;
  // Tells the refusal apart from the time-out, which has the same kind and the same beginning of
  // text.
  EXPECT_EQ(refused->error().text.find("no answer"), std::string::npos);

  // Silent: a listener that never accepts and whose backlog is full drops
  // further connection attempts.
  tcp::acceptor full(ctx);
  full.open(tcp::v4());
  full.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  full.listen(0);
  const SocketEndpoint at = full.local_endpoint();
  std::vector<std::unique_ptr<tcp::socket>> fillers;
  // With a backlog of 0 the queue has room for very few connections, so four attempts are meant to
  // overfill it. The 100 ms run lets them settle before the dial under test adds its own.
  for (int i = 0; i < 4; ++i) {
    fillers.push_back(std::make_unique<tcp::socket>(ctx));
    fillers.back()->async_connect(at, [](boost::system::error_code) {});
  }
  ctx.restart();
  ctx.run_for(std::chrono::milliseconds(100));
  // Connections already queued stay queued; the dropped attempts stop here.
  for (auto& f : fillers) f->close();
  auto silent = run_awaitable(ctx, control_dial(at, kShortBounds));
  ASSERT_TRUE(silent && !*silent);
  EXPECT_EQ(silent->error(),
            QvError(ErrorKind::Transport, "connect control " + socket_addr_text(at) + ": no answer within 0.2s"));
  // Whole seconds are written without a fraction, whereas the 200 ms above became "0.2".
  EXPECT_EQ(bound_seconds_text(std::chrono::seconds(5)), "5");
}

}  // namespace
}  // namespace qv::lan
