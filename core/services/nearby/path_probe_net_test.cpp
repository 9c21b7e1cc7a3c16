#include "core/services/nearby/path_probe.h"

#include <gtest/gtest.h>

#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/obs/metrics.h"
#include "testing/scripted_probe_peers.h"
#include "testing/log_capture.h"
#include "testing/run_awaitable.h"
#include "testing/stepped_clock.h"
#include "testing/tcp_line_transport.h"

namespace qv::nearby {
namespace detail_path_probe_test {

using wires::Candidate;
using testing::ProbePeer;
using testing::ScriptedPeers;
using testing::ping_handshake;
namespace ip = boost::asio::ip;

std::uint64_t pruned_count() { return obs::metrics_counter("candidate.probes_pruned")->load(); }

TEST(PathProbe, ScriptedCandidates) {
  std::vector<Candidate> ten;
  for (int i = 1; i <= 10; ++i) ten.push_back({"lan-host", "10.0.0." + std::to_string(i) + ":53318"});
  struct Case {
    const char* name;
    std::vector<Candidate> candidates;
    std::map<std::string, ProbePeer> peers;
    std::string confirmed;  // the data address when it confirms
    QvError error{};
    std::size_t dials = 0;
    std::uint64_t pruned = 0;
  };
  const std::vector<Case> cases = {
      {"the answering candidate confirms with the data port",
       {{"lan-host", "not an address"}, {"lan-host", "10.0.0.2:40000"}, {"lan-host", "192.168.1.9:41234"}},
       {{"192.168.1.9:41234", ProbePeer::Answers}},
       "192.168.1.9:53317", {}, 2, 2},
      {"of ten, only the tenth answers: it is never probed", ten, {{"10.0.0.10:53318", ProbePeer::Answers}}, "",
       QvError{ErrorKind::Transport, "connect: refused"}, 16, 16},
      {"one bad addr is skipped in both passes", {{"lan-host", "10.0.0.1"}}, {}, "",
       QvError{ErrorKind::Protocol, "bad LAN candidate '10.0.0.1'"}, 0, 2},
      {"no lan-host candidate dials nothing", {{"server-p2p", "x"}}, {}, "",
       QvError{ErrorKind::Transport, "no LAN candidate confirmed a data path"}, 0, 0},
      {"a session the receiver does not know fails", {{"lan-host", "10.0.0.3:53318"}},
       {{"10.0.0.3:53318", ProbePeer::DoesNotKnowSession}}, "",
       QvError{ErrorKind::Protocol, "probe: the receiver does not know this session"}, 2, 2},
      {"a bracketed IPv6 candidate confirms on the data port", {{"lan-host", "[fd00::7]:9"}},
       {{"[fd00::7]:9", ProbePeer::Answers}}, "[fd00::7]:53317", {}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    testing::SteppedClock clock;
    ScriptedPeers peers{c.peers, {}};
    const auto pruned_before = pruned_count();
    auto ctx = peers.context(clock);
    auto got = testing::run_awaitable(io, probe_path_candidates(c.candidates, ctx));
    ASSERT_TRUE(got);
    if (!c.confirmed.empty()) {
      ASSERT_TRUE(*got) << got->error().text;
      EXPECT_EQ(candidate_addr_text((*got)->data_addr), c.confirmed);
      EXPECT_TRUE((*got)->connection);
    } else {
      ASSERT_FALSE(*got);
      EXPECT_EQ(got->error(), c.error);
    }
    EXPECT_EQ(peers.dialled.size(), c.dials);
    for (const auto& d : peers.dialled) EXPECT_NE(d, "10.0.0.10:53318");
    EXPECT_EQ(pruned_count() - pruned_before, c.pruned);
  }
}

TEST(PathProbe, SilentCandidateTimesOutInTheAckStage) {
  boost::asio::io_context io;
  testing::SteppedClock clock;
  testing::LogCapture logs;
  ScriptedPeers peers{{{"10.0.0.4:53318", ProbePeer::Silent}}, {}};
  auto ctx = peers.context(clock);
  std::optional<Result<ConfirmedPath>> got;
  std::vector<Candidate> one{{"lan-host", "10.0.0.4:53318"}};
  testing::spawn_awaitable(io, probe_path_candidates(one, ctx), got);
  for (int pass = 0; pass < 2; ++pass) {
    io.restart();
    io.poll();
    EXPECT_FALSE(got);
    clock.advance(3'999);
    io.restart();
    io.poll();
    EXPECT_FALSE(got);
    clock.advance(1);
  }
  io.restart();
  io.poll();
  ASSERT_TRUE(got);
  ASSERT_FALSE(*got);
  EXPECT_EQ(got->error(), (QvError{ErrorKind::Transport, "probe candidate 10.0.0.4:53318: timed out"}));
  std::size_t ack_deadlines = 0;
  for (const auto& e : logs.events()) {
    if (e.message == "probe candidate: deadline hit" && e.fields.find("stage=ack") != std::string::npos) ++ack_deadlines;
  }
  EXPECT_EQ(ack_deadlines, 2u);
}

// A receiver on loopback: it answers the probe ping of one connection and holds
// the line open.
boost::asio::awaitable<void> answer_one_probe(ip::tcp::acceptor* acceptor) {
  auto sock = co_await acceptor->async_accept(boost::asio::use_awaitable);
  testing::TcpLineTransport line(std::move(sock));
  auto ping = co_await line.recv();
  if (ping && wires::control_message_kind(*ping) == wires::ControlKind::LinkPing) {
    (void)co_await line.send(wires::LinkPong{});
  }
  (void)co_await line.recv();
}

TEST(PathProbe, ConfirmsALoopbackReceiverPastABadAndAClosedCandidate) {
  boost::asio::io_context io;
  ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
  const auto port = acceptor.local_endpoint().port();
  std::uint16_t closed_port = 0;
  {
    ip::tcp::acceptor closed(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
    closed_port = closed.local_endpoint().port();
  }
  boost::asio::co_spawn(io, answer_one_probe(&acceptor), boost::asio::detached);
  ProbeContext ctx;
  ctx.handshake = ping_handshake;
  ctx.dial = [&io](ports::SocketEndpoint addr) -> boost::asio::awaitable<Result<ProbeConnection>> {
    ip::tcp::socket sock(io);
    auto [ec] = co_await sock.async_connect(addr, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return fail(ErrorKind::Transport, "connect: " + ec.message());
    co_return std::make_shared<testing::TcpLineTransport>(std::move(sock));
  };
  const std::vector<Candidate> candidates{{"lan-host", "bad"},
                                          {"lan-host", "127.0.0.1:" + std::to_string(closed_port)},
                                          {"lan-host", "127.0.0.1:" + std::to_string(port)}};
  std::optional<Result<ConfirmedPath>> got;
  testing::spawn_awaitable(io, probe_path_candidates(candidates, ctx), got);
  // The receiver keeps its end open, so drive only until the probe answers.
  for (int i = 0; i < 1000 && !got; ++i) io.run_one_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << got->error().text;
  EXPECT_EQ(candidate_addr_text((*got)->data_addr), "127.0.0.1:53317");
}

}  // namespace detail_path_probe_test
}  // namespace qv::nearby
