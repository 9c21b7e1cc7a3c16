/*
 * Drives lane sessions with real TCP sockets on the loopback side and an in-memory platform link
 * on the other. The answering tests inject raw frames into the link and watch what reaches the
 * local listeners. The dialing tests connect clients to an armed listener and inspect the frames
 * recorded by the link's sink. Session and sockets share one thread, so progress happens while
 * run_until or poll drives the io_context, and helper reads and accepts must not block.
 */
#include "core/transports/awdl_mux/awdl_mux_session.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "core/ports/transports/socket_endpoint.h"
#include "core/transports/awdl_mux/awdl_test_support_internal.h"
#include "testing/log_capture.h"
#include "testing/stepped_clock.h"

namespace qv::awdl_mux::detail_awdl_session_net_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using test::raw_frame;
using test::run_until;

// A local listener an answering session connects its lanes to.
struct LocalListener {
  tcp::acceptor acc;
  std::vector<tcp::socket> accepted;
  // Port 0 lets the system pick a free port, which addr() then reports. Accepting is non-blocking
  // because a blocking accept would stall the thread that also has to run the session.
  explicit LocalListener(asio::io_context& io) : acc(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    acc.non_blocking(true);
  }
  ports::SocketAddr addr() const { return ports::socket_addr_of(acc.local_endpoint()); }
  // Returns the total accepted so far, not the number new in this call, so a condition such as
  // `poll() == 1` stays true when run_until asks again. The loop ends on the first error, normally
  // "would block".
  std::size_t poll() {
    boost::system::error_code ec;
    for (;;) {
      tcp::socket s = acc.accept(ec);
      if (ec) return accepted.size();
      s.non_blocking(true);
      accepted.push_back(std::move(s));
    }
  }
};

// Reads what has arrived; sets `eof` at the end of the stream.
std::string read_available(tcp::socket& s, bool* eof = nullptr) {
  std::string out;
  char buf[4096];
  boost::system::error_code ec;
  // An empty socket ends the loop just as the end of the stream does; only the latter sets `eof`.
  // The flag is never set back to false, so callers start it at false and may poll repeatedly.
  for (;;) {
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::eof && eof) *eof = true;
    if (ec) return out;
    out.append(buf, n);
  }
}

tcp::socket dial(asio::io_context& io, const ports::SocketAddr& at, std::string_view first_bytes) {
  tcp::socket s(io);
  // Connecting blocks, yet needs no running io_context: the system completes it from the
  // listener's backlog. Non-blocking mode comes after the write so that the first bytes go out in
  // full.
  s.connect(*ports::socket_endpoint_of(at));
  if (!first_bytes.empty()) asio::write(s, asio::buffer(first_bytes));
  s.non_blocking(true);
  return s;
}

// Built from the iterator range, so zero bytes within a token are kept; a C string would end at
// the first one.
std::string token_text(const platform::AwdlDialToken& t) { return std::string(t.begin(), t.end()); }

ports::SocketAddr closed_port(asio::io_context& io) {
  tcp::acceptor a(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return ports::socket_addr_of(a.local_endpoint());  // closed again when `a` goes
}

struct Answering {
  asio::io_context io;
  qv::testing::LogCapture logs;
  test::RecordedLink link;
  LocalListener control{io};
  LocalListener data{io};
  std::shared_ptr<AwdlMuxSession> session;
  // `data_at` replaces the address given for Data lanes, which lets a test point them at a port
  // where nothing listens.
  explicit Answering(std::optional<ports::SocketAddr> data_at = std::nullopt) {
    session = AwdlMuxSession::open(io.get_executor(), link.stream,
                                   AwdlLocalListeners{control.addr(), data_at ? *data_at : data.addr()});
  }
  // Runs before the members are destroyed, so the session ends while its io_context and link still
  // exist.
  ~Answering() { session->shutdown(); }
  void offer(std::vector<std::uint8_t> f) {
    ASSERT_EQ(link.stream->offer_frame(std::move(f)), ports::PlatformStream::Offer::Queued);
  }
};

std::vector<std::uint8_t> open_frame(std::uint16_t lane, std::vector<std::uint8_t> body) {
  // L counts the two lane bytes, the op byte and the body, but not its own four bytes: a body of
  // {0} gives L = 4.
  const auto l = static_cast<std::uint32_t>(3 + body.size());
  return raw_frame(l, lane, 0, std::move(body));
}

TEST(AwdlAnsweringSession, MalformedFramesTearItDown) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> frames;
    const char* fault;
  };
  std::vector<std::vector<std::uint8_t>> nine_opens;
  // Ids 1 to 9 are all different, so the ninth open fails on the number of lanes and not on a
  // repeated id.
  for (std::uint16_t id = 1; id <= 9; ++id) nine_opens.push_back(open_frame(id, {0}));
  // Each case sits just past a limit. Six bytes are one short of the seven-byte header; a one-byte
  // body needs L = 4, not 5; and L 65,540 is 3 + 65,537, a truthful length whose body is one byte
  // over the maximum.
  const Case cases[] = {
      {"6 bytes", {{0, 0, 0, 2, 0, 1}}, "lane frame is shorter than its header"},
      {"L one too many", {raw_frame(5, 1, 1, {'x'})}, "lane frame length prefix disagrees with the frame"},
      {"L 65,540", {raw_frame(65'540, 1, 1, std::vector<std::uint8_t>(65'537, 'x'))}, "lane frame is over the body ceiling"},
      {"op 3", {raw_frame(3, 1, 3, {})}, "unknown lane op"},
      {"open of kind 2", {open_frame(1, {2})}, "lane open names no known endpoint kind"},
      {"open without a kind", {open_frame(1, {})}, "lane open names no known endpoint kind"},
      {"a ninth open", nine_opens, "the peer opened more lanes than a session can need"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answering a;
    for (const auto& f : c.frames) a.offer(f);
    ASSERT_TRUE(run_until(a.io, [&] { return a.session->is_shut_down(); }));
    // Counting exactly one line also proves that the teardown is reported once, with the fault
    // that caused it.
    EXPECT_EQ(a.logs.count(std::string("tearing the awdl bridge down: ") + c.fault), 1u);
  }
}

TEST(AwdlDialingSession, AnOpenTearsItDown) {
  asio::io_context io;
  qv::testing::LogCapture logs;
  test::RecordedLink link;
  auto session = AwdlMuxSession::open(io.get_executor(), link.stream, std::nullopt);
  // The frame itself is well formed, and an answering session would accept it. It is a fault here
  // because only the dialing side opens lanes.
  link.stream->offer_frame(open_frame(1, {0}));
  ASSERT_TRUE(run_until(io, [&] { return session->is_shut_down(); }));
  EXPECT_EQ(logs.count("tearing the awdl bridge down: a dialing bridge was asked to open a lane"), 1u);
}

TEST(AwdlAnsweringSession, KeepsGoingPastFramesItDrops) {
  Answering a;
  a.offer(raw_frame(65'539, 9, 1, std::vector<std::uint8_t>(65'536, 'x')));  // the largest body, lane never opened
  a.offer(raw_frame(3, 10, 2, {}));                                           // close of a lane never opened
  a.offer(open_frame(1, {1, 0xff, 0xff}));                                    // kind Data, extra bytes ignored
  ASSERT_TRUE(run_until(a.io, [&] { return a.data.poll() == 1; }));
  a.offer(raw_frame(3, 1, 1, {}));  // data without bytes: nothing to write, the lane stays
  // Gives the pump several turns to take in the empty frame before more data is offered. The
  // restart is needed because an io_context that ran out of work stays stopped, and poll would
  // then do nothing.
  for (int i = 0; i < 20; ++i) {
    a.io.restart();
    a.io.poll();
  }
  a.offer(raw_frame(6, 1, 1, {'a', 'b', 'c'}));
  std::string got;
  // TCP may deliver the three bytes in pieces, so each pass appends to `got` instead of expecting
  // one complete read.
  ASSERT_TRUE(run_until(a.io, [&] { return (got += read_available(a.data.accepted[0])) == "abc"; }));
  EXPECT_FALSE(a.session->is_shut_down());
  EXPECT_EQ(a.control.poll(), 0u);
}

TEST(AwdlAnsweringSession, ALaneNobodyListensForIsClosedBack) {
  // A separate io_context, because the closed port's address is needed before the fixture and its
  // own context exist.
  asio::io_context probe;
  Answering a(closed_port(probe));
  a.offer(open_frame(5, {1}));
  ASSERT_TRUE(run_until(a.io, [&] { return !a.link.sink->sent_ops(LaneOp::Close).empty(); }));
  EXPECT_EQ(a.link.sink->sent_ops(LaneOp::Close)[0].lane, 5);
  std::size_t warned = 0;
  // Only the prefix is compared, as the rest of the message varies with the failure.
  for (const auto& e : a.logs.events()) warned += e.message.starts_with("no local listener for an inbound Data lane: ");
  EXPECT_EQ(warned, 1u);
  EXPECT_FALSE(a.session->is_shut_down());
}

struct Dialing {
  qv::testing::SteppedClock clock;  // outlives the io_context: watchdogs may still sleep on it
  asio::io_context io;
  qv::testing::LogCapture logs;
  test::RecordedLink link;
  platform::AwdlDialToken token = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  ports::SocketAddr at;
  std::shared_ptr<AwdlMuxSession> session;
  Dialing() {
    AwdlSessionOptions o;
    o.clock = &clock;
    session = AwdlMuxSession::open(io.get_executor(), link.stream, std::nullopt, o);
    auto l = bind_awdl_loopback_lane(io.get_executor()).value();
    // The address is read before arm() takes ownership of the listener; afterwards `l` is empty.
    at = awdl_loopback_lane_address(*l).value();
    session->arm(std::move(l), LaneEndpointKind::Control, token);
  }
  ~Dialing() { session->shutdown(); }
  std::size_t opens() const { return link.sink->sent_ops(LaneOp::Open).size(); }
};

TEST(AwdlDialingSession, LanesAreNumberedFromOneAndTheTokenIsNotPartOfTheData) {
  Dialing d;
  EXPECT_EQ(platform::awdl_dial_token_check(d.at), d.token);
  // Token and request go out in one write, so the session has to split them after 16 bytes and
  // still forward the remainder.
  auto first = dial(d.io, d.at, token_text(d.token) + "GET / HTTP/1.1\r\n");
  ASSERT_TRUE(run_until(d.io, [&] { return d.link.sink->sent_ops(LaneOp::Data).size() == 1; }));
  // Dialed only after the first lane has carried data, which makes the expected numbering 1, then
  // 2, certain.
  auto second = dial(d.io, d.at, token_text(d.token));
  ASSERT_TRUE(run_until(d.io, [&] { return d.opens() == 2; }));
  const auto opens = d.link.sink->sent_ops(LaneOp::Open);
  EXPECT_EQ(opens[0].lane, 1);
  EXPECT_EQ(opens[1].lane, 2);
  EXPECT_EQ(opens[0].body.size(), 1u);
  EXPECT_EQ(opens[0].body[0], 0);  // Control
  const auto data = d.link.sink->sent_ops(LaneOp::Data);
  EXPECT_EQ(std::string(data[0].body.begin(), data[0].body.end()), "GET / HTTP/1.1\r\n");
  EXPECT_EQ(data[0].lane, 1);
}

TEST(AwdlDialingSession, AConnectionWithoutTheTokenIsClosedWhenTheBoundPasses) {
  const std::pair<const char*, std::string> cases[] = {
      {"15 bytes", std::string(15, '\x01')},
      {"wrong last byte", std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x11", 16)},
  };
  for (const auto& [name, first] : cases) {
    SCOPED_TRACE(name);
    Dialing d;
    auto c = dial(d.io, d.at, first);
    // Sixteen wrong bytes can be judged at once, so that case must close without the clock moving.
    // Fifteen bytes could still become a token, so that connection is held until the bound.
    const bool complete = first.size() == 16;
    if (!complete) {
      const std::uint64_t deadline = d.clock.mono_ms() + 5'000;
      // The clock moves only once a sleeper for this deadline is seen. Advancing earlier would let
      // the watchdog start from a later time and shift the bound.
      ASSERT_TRUE(run_until(d.io, [&] { return d.clock.wait_for_sleeper(deadline, std::chrono::milliseconds(0)); }));
      d.clock.advance(4'999);
      d.io.restart();
      // At 4,999 ms the session gets a chance to run, and the connection must still be open; the
      // final 1 ms reaches 5,000.
      d.io.poll();
      bool eof = false;
      read_available(c, &eof);
      EXPECT_FALSE(eof) << "closed before the bound";
      d.clock.advance(1);
    }
    bool eof = false;
    ASSERT_TRUE(run_until(d.io, [&] {
      read_available(c, &eof);
      return eof;
    }));
    EXPECT_EQ(d.logs.count("dropped a loopback connection that did not present the lane's dial token"), 1u);
    EXPECT_EQ(d.opens(), 0u);
  }
}

TEST(AwdlDialingSession, ANinthConnectionIsRefused) {
  Dialing d;
  // Keeps the eight sockets open; letting one go would close its connection and could free a lane
  // for the ninth.
  std::vector<tcp::socket> clients;
  for (int i = 0; i < 8; ++i) clients.push_back(dial(d.io, d.at, token_text(d.token)));
  ASSERT_TRUE(run_until(d.io, [&] { return d.opens() == 8; }));
  // Presents the right token, so the refusal can only come from the lane limit.
  auto ninth = dial(d.io, d.at, token_text(d.token));
  bool eof = false;
  ASSERT_TRUE(run_until(d.io, [&] {
    read_available(ninth, &eof);
    return eof;
  }));
  EXPECT_EQ(d.logs.count("refusing a loopback connection: 8 lanes are already open"), 1u);
  EXPECT_EQ(d.opens(), 8u);
  EXPECT_FALSE(d.session->is_shut_down());
}

TEST(AwdlDialingSession, ShuttingDownTwiceIsShuttingDownOnce) {
  Dialing d;
  auto c = dial(d.io, d.at, token_text(d.token));
  ASSERT_TRUE(run_until(d.io, [&] { return d.opens() == 1; }));
  d.session->shutdown();
  // The fixture's destructor adds a third call, which must be harmless too.
  d.session->shutdown();
  EXPECT_EQ(platform::awdl_dial_token_check(d.at), std::nullopt);
  EXPECT_EQ(d.session->lane_count(), 0u);
  bool eof = false;
  ASSERT_TRUE(run_until(d.io, [&] {
    read_available(c, &eof);
    return eof;
  }));
}

// Both sides over one in-memory link: a client's bytes and its half-close
// reach the far listener.
TEST(AwdlSessionPair, CarriesBytesBothWaysAndPassesHalfCloseOn) {
  asio::io_context io;
  qv::testing::LogCapture logs;
  test::LinkedPair link;
  LocalListener control(io);
  LocalListener data(io);
  auto answering = AwdlMuxSession::open(io.get_executor(), link.b.stream, AwdlLocalListeners{control.addr(), data.addr()});
  auto dialing = AwdlMuxSession::open(io.get_executor(), link.a.stream, std::nullopt);
  const platform::AwdlDialToken token{9};
  auto l = bind_awdl_loopback_lane(io.get_executor()).value();
  const auto at = awdl_loopback_lane_address(*l).value();
  dialing->arm(std::move(l), LaneEndpointKind::Data, token);

  auto c = dial(io, at, token_text(token) + "request");
  ASSERT_TRUE(run_until(io, [&] { return data.poll() == 1; }));
  std::string got;
  ASSERT_TRUE(run_until(io, [&] { return (got += read_available(data.accepted[0])) == "request"; }));
  asio::write(data.accepted[0], asio::buffer(std::string_view("answer")));
  std::string back;
  ASSERT_TRUE(run_until(io, [&] { return (back += read_available(c)) == "answer"; }));

  // Closes only the sending direction. The far listener must see the end of the stream, passed
  // over the link as a single close frame from the dialing side.
  c.shutdown(tcp::socket::shutdown_send);
  bool eof = false;
  ASSERT_TRUE(run_until(io, [&] {
    read_available(data.accepted[0], &eof);
    return eof;
  }));
  EXPECT_EQ(link.a.sink->sent_ops(LaneOp::Close).size(), 1u);
  answering->shutdown();
  dialing->shutdown();
}

}  // namespace qv::awdl_mux::detail_awdl_session_net_test
