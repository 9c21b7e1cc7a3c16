// The data plane's TLS stream between two ends on loopback, both on one
// thread: bytes cross intact whatever the read and write sizes, both halves
// run at once without tying each other up, and every way a connection ends
// reads as Asio's stream reports it.
#include "core/transports/lan/lan_tls_stream.h"

#include <sys/socket.h>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/generic/seq_packet_protocol.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/identity/state/self_signed_tls.h"
#include "core/transports/lan/tls_identity.h"

namespace qv::lan {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;
using ErrorCode = LanTlsStream::ErrorCode;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + seed + (i >> 13));
  return v;
}

// Two connected sockets and the TLS settings of the data plane's two ends
// (the server's certificate is a fresh self-signed one; the client does not
// check it: pinning is the data client's, above this stream).
class TlsPair : public ::testing::Test {
 protected:
  void SetUp() override {
    auto id = identity::generate_self_signed_cert();
    auto ck = build_server_tls_identity(id.cert_der, id.key_der.view());
    ASSERT_TRUE(ck);
    key_ = std::move(*ck);
    server_ctx_ = SSL_CTX_new(TLS_server_method());
    client_ctx_ = SSL_CTX_new(TLS_client_method());
    for (SSL_CTX* c : {server_ctx_, client_ctx_}) {
      SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
      SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
    }
    SSL_CTX_set_num_tickets(server_ctx_, 0);
    SSL_CTX_use_certificate(server_ctx_, key_->cert);
    SSL_CTX_use_PrivateKey(server_ctx_, key_->key);
    tcp::acceptor acc(io_, {asio::ip::address_v4::loopback(), 0});
    client_sock_.connect(acc.local_endpoint());
    acc.accept(server_sock_);
    client_ = std::make_unique<LanTlsStream>(client_sock_, client_ctx_);
    server_ = std::make_unique<LanTlsStream>(server_sock_, server_ctx_);
  }
  void TearDown() override {
    client_.reset();
    server_.reset();
    SSL_CTX_free(server_ctx_);
    SSL_CTX_free(client_ctx_);
  }

  // Runs the coroutines to their ends (a 20 s guard against a hang) and what
  // they left ready; work that goes on beside them (a relay) stays.
  void run(std::initializer_list<std::function<awaitable<void>()>> tasks) {
    int left = static_cast<int>(tasks.size());
    for (const auto& t : tasks) {
      asio::co_spawn(io_, t(), [&left](std::exception_ptr e) {
        --left;
        if (e) std::rethrow_exception(e);
      });
    }
    io_.restart();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (left > 0 && std::chrono::steady_clock::now() < until) io_.run_one_for(std::chrono::milliseconds(100));
    io_.poll();
    ASSERT_EQ(left, 0) << "a task did not finish";
  }

  void handshake() {
    ErrorCode c, s;
    run({[&]() -> awaitable<void> { c = co_await client_->handshake(LanTlsStream::Role::Client); },
         [&]() -> awaitable<void> { s = co_await server_->handshake(LanTlsStream::Role::Server); }});
    ASSERT_FALSE(c) << c.message();
    ASSERT_FALSE(s) << s.message();
  }

  static awaitable<std::vector<std::uint8_t>> read_n(LanTlsStream& s, std::size_t n, std::size_t piece) {
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> buf(piece);
    while (got.size() < n) {
      auto [ec, k] = co_await s.read_some(std::span(buf.data(), std::min(piece, n - got.size())));
      if (ec) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(k));
    }
    co_return got;
  }

  static awaitable<void> write_in(LanTlsStream& s, const std::vector<std::uint8_t>& data, std::size_t piece) {
    for (std::size_t at = 0; at < data.size(); at += piece) {
      auto ec = co_await s.write_all(std::span(data).subspan(at, std::min(piece, data.size() - at)));
      if (ec) co_return;
    }
  }

  // The two streams, over sockets the fixture has not made.
  void restart_over(tcp::socket& client_side, tcp::socket& server_side) {
    client_ = std::make_unique<LanTlsStream>(client_side, client_ctx_);
    server_ = std::make_unique<LanTlsStream>(server_side, server_ctx_);
  }

  asio::io_context io_;
  tcp::socket client_sock_{io_};
  tcp::socket server_sock_{io_};
  std::shared_ptr<CertifiedKey> key_;
  SSL_CTX* server_ctx_ = nullptr;
  SSL_CTX* client_ctx_ = nullptr;
  std::unique_ptr<LanTlsStream> client_;
  std::unique_ptr<LanTlsStream> server_;
};

TEST_F(TlsPair, BytesCrossIntactWhateverTheWriteAndReadSizes) {
  handshake();
  struct Case {
    std::size_t size, write_piece, read_piece;
  };
  // One byte; pieces smaller, equal to and larger than a record and than a
  // write slice; a read larger than anything written at once.
  const Case cases[] = {{1, 1, 1},
                        {100'000, 7, 4096},
                        {3 * LanTlsStream::kWriteSlice + 5, 16'384, 65'536},
                        {5'000'003, LanTlsStream::kWriteSlice + 1, 17},
                        {9'000'000, 4'194'304, 1'048'576}};
  std::uint8_t seed = 1;
  for (const auto& c : cases) {
    const auto up = pattern(c.size, seed++);
    const auto down = pattern(c.size / 2 + 1, seed++);
    std::vector<std::uint8_t> at_server, at_client;
    run({[&]() -> awaitable<void> { co_await write_in(*client_, up, c.write_piece); },
         [&]() -> awaitable<void> { at_server = co_await read_n(*server_, up.size(), c.read_piece); }});
    run({[&]() -> awaitable<void> { co_await write_in(*server_, down, c.write_piece); },
         [&]() -> awaitable<void> { at_client = co_await read_n(*client_, down.size(), c.read_piece); }});
    EXPECT_TRUE(at_server == up) << "client to server, " << c.size << " bytes";
    EXPECT_TRUE(at_client == down) << "server to client, " << c.size << " bytes";
  }
}

// Both ends write more than the sockets buffer while they read: a write
// that held up the read of its own end would leave both ends waiting.
TEST_F(TlsPair, BothHalvesOfBothEndsRunAtOnce) {
  handshake();
  const auto a = pattern(24'000'000, 3);
  const auto b = pattern(24'000'001, 4);
  std::vector<std::uint8_t> at_server, at_client;
  run({[&]() -> awaitable<void> { co_await write_in(*client_, a, 1'000'000); },
       [&]() -> awaitable<void> { co_await write_in(*server_, b, 1'000'000); },
       [&]() -> awaitable<void> { at_server = co_await read_n(*server_, a.size(), 65'536); },
       [&]() -> awaitable<void> { at_client = co_await read_n(*client_, b.size(), 65'536); }});
  EXPECT_TRUE(at_server == a);
  EXPECT_TRUE(at_client == b);
}

// A request's head waits for its body and goes out with it; a head held with
// no body after it goes out when the same end reads for the answer.
TEST_F(TlsPair, AHeldHeadGoesOutWithWhatFollowsIt) {
  handshake();
  const auto head = pattern(200, 5);
  const auto body = pattern(3000, 6);
  std::size_t first_read = 0;
  std::vector<std::uint8_t> got;
  run({[&]() -> awaitable<void> {
         (void)co_await client_->write_some_held(head);
         // The body comes later than the server's first read starts: a head
         // sent at once would arrive alone.
         asio::steady_timer t(io_, std::chrono::milliseconds(50));
         co_await t.async_wait(kTuple);
         (void)co_await client_->write_some_held(body);
       },
       [&]() -> awaitable<void> {
         std::vector<std::uint8_t> buf(8192);
         auto [ec, n] = co_await server_->read_some(buf);
         first_read = n;
         got.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
         auto rest = co_await read_n(*server_, head.size() + body.size() - n, 4096);
         got.insert(got.end(), rest.begin(), rest.end());
       }});
  EXPECT_GT(first_read, head.size());
  auto both = head;
  both.insert(both.end(), body.begin(), body.end());
  EXPECT_TRUE(got == both);

  std::vector<std::uint8_t> answer;
  run({[&]() -> awaitable<void> {
         (void)co_await client_->write_some_held(head);
         answer = co_await read_n(*client_, 1, 16);
       },
       [&]() -> awaitable<void> {
         auto asked = co_await read_n(*server_, head.size(), 4096);
         if (asked == head) (void)co_await server_->write_all(pattern(1, 7));
       }});
  EXPECT_EQ(answer.size(), 1u) << "the held head never left";
}

TEST_F(TlsPair, EndsReadAsAsioReportsThem) {
  handshake();
  // A close notification: the other end reads eof after the last bytes, and
  // both shutdowns complete.
  const auto last = pattern(70'000, 9);
  std::vector<std::uint8_t> got;
  ErrorCode after_last, client_shut, server_shut;
  run({[&]() -> awaitable<void> {
         co_await client_->write_all(last);
         client_shut = co_await client_->shutdown();
       },
       [&]() -> awaitable<void> {
         got = co_await read_n(*server_, last.size(), 4096);
         std::uint8_t one = 0;
         after_last = (co_await server_->read_some(std::span(&one, 1))).first;
         server_shut = co_await server_->shutdown();
       }});
  EXPECT_TRUE(got == last);
  EXPECT_EQ(after_last, asio::error::eof) << after_last.message();
  EXPECT_FALSE(client_shut) << client_shut.message();
  EXPECT_FALSE(server_shut) << server_shut.message();
}

TEST_F(TlsPair, TcpEndingWithoutCloseNotifyIsTruncation) {
  handshake();
  ErrorCode ec;
  std::vector<std::uint8_t> got;
  run({[&]() -> awaitable<void> {
         co_await server_->write_all(pattern(1000, 1));
         server_sock_.shutdown(tcp::socket::shutdown_send);
       },
       [&]() -> awaitable<void> {
         got = co_await read_n(*client_, 1000, 4096);
         std::uint8_t one = 0;
         ec = (co_await client_->read_some(std::span(&one, 1))).first;
       }});
  EXPECT_EQ(got.size(), 1000u);
  EXPECT_EQ(ec, asio::ssl::error::stream_truncated) << ec.message();

  // Writing to a peer that is gone fails, and every write after it fails
  // the same way at once (what the failed send left half-written stays out).
  server_sock_.close();
  ErrorCode first, again;
  run({[&]() -> awaitable<void> {
    const auto big = pattern(4 * LanTlsStream::kWriteSlice, 2);
    for (int i = 0; i < 64 && !first; ++i) first = co_await client_->write_all(big);
    again = co_await client_->write_all(pattern(10, 3));
  }});
  EXPECT_TRUE(first);
  EXPECT_EQ(again, first) << again.message();
}

TEST_F(TlsPair, ACancelledReadFailsAndAPeerThatIsNotTlsFailsTheHandshake) {
  handshake();
  ErrorCode read_ec;
  run({[&]() -> awaitable<void> {
         std::uint8_t buf[16];
         read_ec = (co_await client_->read_some(buf)).first;
       },
       [&]() -> awaitable<void> {
         asio::steady_timer t(io_, std::chrono::milliseconds(50));
         co_await t.async_wait(kTuple);
         client_sock_.cancel();
       }});
  EXPECT_EQ(read_ec, asio::error::operation_aborted) << read_ec.message();

  // A fresh connection whose peer answers plain text.
  tcp::acceptor acc(io_, {asio::ip::address_v4::loopback(), 0});
  tcp::socket plain_client(io_), plain_server(io_);
  plain_client.connect(acc.local_endpoint());
  acc.accept(plain_server);
  LanTlsStream tls(plain_client, client_ctx_);
  ErrorCode hs;
  run({[&]() -> awaitable<void> { hs = co_await tls.handshake(LanTlsStream::Role::Client); },
       [&]() -> awaitable<void> {
         static const char kReply[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
         co_await asio::async_write(plain_server, asio::buffer(kReply, sizeof kReply - 1), kTuple);
         plain_server.close();
       }});
  EXPECT_TRUE(hs);
  EXPECT_EQ(hs.category(), asio::error::get_ssl_category()) << hs.message();
}


// What the client's stream hands the kernel: it sits on one end of a packet
// socket pair, where every send arrives as one packet; a relay notes each
// packet's size and passes the bytes on to the server's stream over a plain
// stream socket pair, and the server's bytes back the same way.
class TlsPairThroughPackets : public TlsPair {
 protected:
  using Packets = asio::generic::seq_packet_protocol;
  using Plain = asio::generic::stream_protocol;

  void SetUp() override {
    TlsPair::SetUp();
    int packets[2], plain[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, packets), 0);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, plain), 0);
    // A packet must fit the sender's buffer whole.
    const int big = 1 << 20;
    for (int fd : {packets[0], packets[1]}) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    writer_.assign(tcp::v4(), packets[0]);
    relay_packets_.assign(Packets(AF_UNIX, 0), packets[1]);
    relay_plain_.assign(Plain(AF_UNIX, 0), plain[0]);
    reader_.assign(tcp::v4(), plain[1]);
    restart_over(writer_, reader_);
    asio::co_spawn(io_, forward(), asio::detached);
    asio::co_spawn(io_, back(), asio::detached);
  }
  void TearDown() override {
    for (auto* s : {&writer_, &reader_}) s->close();
    relay_packets_.close();
    relay_plain_.close();
    io_.restart();
    io_.poll();
    TlsPair::TearDown();
  }

  awaitable<void> forward() {
    std::vector<std::uint8_t> buf(1 << 20);
    for (;;) {
      asio::socket_base::message_flags flags = 0;
      auto [ec, n] = co_await relay_packets_.async_receive(asio::buffer(buf), flags, kTuple);
      if (ec || n == 0) co_return;
      sends_.push_back(n);
      auto [wec, w] = co_await asio::async_write(relay_plain_, asio::buffer(buf.data(), n), kTuple);
      if (wec) co_return;
    }
  }
  awaitable<void> back() {
    std::vector<std::uint8_t> buf(16 * 1024);
    for (;;) {
      auto [ec, n] = co_await relay_plain_.async_read_some(asio::buffer(buf), kTuple);
      if (ec) co_return;
      auto [sec, s] = co_await relay_packets_.async_send(asio::buffer(buf.data(), n), 0, kTuple);
      if (sec) co_return;
    }
  }

  tcp::socket writer_{io_}, reader_{io_};
  Packets::socket relay_packets_{io_};
  Plain::socket relay_plain_{io_};
  std::vector<std::size_t> sends_;  // the client's sends, in order
};

// Each write's records go out in one send, as large as the pair holds:
// Asio's own write cuts them into 64 KiB sends, each a trip through the
// scheduler, and the last records of a slice went out alone.
TEST_F(TlsPairThroughPackets, AWritesRecordsGoOutInOneSend) {
  handshake();
  // A record: 16 KiB of bytes, its header, type and tag.
  constexpr std::size_t kRecord = 16'384 + 5 + 1 + 16;
  struct Case {
    const char* what;
    std::size_t size;
    std::vector<std::size_t> sends;
  };
  const Case cases[] = {
      {"a slice", LanTlsStream::kWriteSlice, {16 * kRecord}},
      {"under a slice, over 64 KiB", 100'000, {6 * kRecord + (100'000 - 6 * 16'384) + 22}},
      {"four slices and a frame's tail", 4 * LanTlsStream::kWriteSlice + 20,
       {16 * kRecord, 16 * kRecord, 16 * kRecord, 16 * kRecord, 20 + 22}},
  };
  std::uint8_t seed = 1;
  for (const auto& k : cases) {
    sends_.clear();
    const auto up = pattern(k.size, seed++);
    std::vector<std::uint8_t> got;
    run({[&]() -> awaitable<void> { (void)co_await client_->write_all(up); },
         [&]() -> awaitable<void> { got = co_await read_n(*server_, up.size(), 1 << 20); }});
    EXPECT_TRUE(got == up) << k.what;
    EXPECT_EQ(sends_, k.sends) << k.what;
  }
}

}  // namespace
}  // namespace qv::lan
