// The watch of a held group's peer: when it lets the peer go (a refusal at
// once, silence only several times in a row, and only once the peer has
// answered), that a release ends it with
// the clock standing still, one ask against real sockets, and two devices in
// one process whose host stops answering.
#include "core/services/peer_wifi/state/link_liveness.h"

#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "core/services/peer_wifi/service/peer_wifi_link.h"
#include "testing/peer_wifi_sim/wifi_pair_fixture.h"
#include "testing/run_awaitable.h"
#include "testing/stepped_clock.h"

namespace qv::peer_wifi {
namespace {

using A = PeerAnswer;

struct Watched {
  std::optional<std::optional<std::string>> lost;  // set once the watch ended
  std::vector<std::uint64_t> asked_at;
};

// Runs the watch over scripted answers on a stepped clock, stepping to each
// sleeper, until it ends or the script runs out (then it is stopped).
Watched watch_script(std::deque<PeerAnswer> script, const PeerWifiTimeouts& t) {
  testing::SteppedClock clock;
  boost::asio::io_context io;
  boost::asio::steady_timer wake(io, boost::asio::steady_timer::time_point::max());
  Watched w;
  bool stopped = false;
  auto ask = [&]() -> boost::asio::awaitable<PeerAnswer> {
    w.asked_at.push_back(clock.mono_ms());
    if (script.empty()) {
      stopped = true;
      co_return A::Answered;
    }
    const PeerAnswer a = script.front();
    script.pop_front();
    co_return a;
  };
  boost::asio::co_spawn(io, watch_peer_answers(ask, clock, t, [&] { return stopped; }, wake),
                        [&](std::exception_ptr, std::optional<std::string> r) { w.lost = std::move(r); });
  for (int i = 0; i < 100 && !w.lost; ++i) {
    io.restart();
    io.poll();
    if (auto next = clock.next_sleeper()) clock.advance(*next - clock.mono_ms());
  }
  return w;
}

TEST(LinkLiveness, ThePeerIsLetGoAtARefusalOrAfterTooManySilentAsksInARow) {
  PeerWifiTimeouts t;
  struct Case {
    const char* name;
    std::deque<PeerAnswer> script;
    std::optional<std::string> lost;
    std::size_t asks;
  };
  const Case cases[] = {
      {"always answered", {A::Answered, A::Answered, A::Answered}, std::nullopt, 4},
      {"silence broken by answers", {A::Answered, A::Silent, A::Silent, A::Answered, A::Silent, A::Silent, A::Answered},
       std::nullopt, 8},
      {"silent three times in a row", {A::Answered, A::Silent, A::Silent, A::Silent}, "silent 3 times", 4},
      {"a refusal", {A::Answered, A::Refused}, "refused", 2},
      // Nothing listens there from the start: the peer is not watched, and not let go.
      {"refused at once", {A::Refused}, std::nullopt, 1},
      {"silent at once", {A::Silent}, std::nullopt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Watched w = watch_script(c.script, t);
    ASSERT_TRUE(w.lost) << "the watch did not end";
    EXPECT_EQ(*w.lost, c.lost);
    ASSERT_EQ(w.asked_at.size(), c.asks);
    // The first at once, then one ask an interval.
    for (std::size_t i = 0; i < w.asked_at.size(); ++i) EXPECT_EQ(w.asked_at[i], 1'000 + i * t.liveness_interval_ms);
  }
}

TEST(LinkLiveness, AWakeEndsTheWatchWithTheClockStandingStill) {
  testing::SteppedClock clock;
  boost::asio::io_context io;
  boost::asio::steady_timer wake(io, boost::asio::steady_timer::time_point::max());
  bool stopped = false;
  int asks = 0;
  std::optional<std::optional<std::string>> lost;
  auto ask = [&]() -> boost::asio::awaitable<PeerAnswer> {
    ++asks;
    co_return A::Answered;
  };
  boost::asio::co_spawn(io, watch_peer_answers(ask, clock, PeerWifiTimeouts{}, [&] { return stopped; }, wake),
                        [&](std::exception_ptr, std::optional<std::string> r) { lost = std::move(r); });
  io.poll();
  ASSERT_TRUE(clock.next_sleeper());
  stopped = true;
  wake.cancel();
  io.restart();
  io.poll();
  ASSERT_TRUE(lost);
  EXPECT_EQ(*lost, std::nullopt);
  EXPECT_EQ(asks, 1) << "the first ask only";
  EXPECT_FALSE(clock.next_sleeper());
}

TEST(LinkLiveness, AnAskIsAnsweredWhereAProgramListensAndRefusedWhereNoneDoes) {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  ip::tcp::acceptor listening(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0));
  const std::uint16_t port = listening.local_endpoint().port();
  auto ask = [&](FormedLink link) {
    std::optional<PeerAnswer> a;
    testing::spawn_awaitable(io, ask_peer_on_link(link, system_wait_clock(), 3'000), a);
    io.restart();
    io.run_for(std::chrono::seconds(10));
    return a;
  };
  EXPECT_EQ(ask(FormedLink{"127.0.0.1", "127.0.0.1", 0, port}), A::Answered);
  listening.close();
  EXPECT_EQ(ask(FormedLink{"127.0.0.1", "127.0.0.1", 0, port}), A::Refused);
  EXPECT_EQ(ask(FormedLink{"127.0.0.1", "127.0.0.1", 0, std::nullopt}), A::Silent) << "no port to ask at";
  EXPECT_EQ(ask(FormedLink{"127.0.0.1", "not an address", 0, port}), A::Silent);
}

// A "program" of each device on its group address, at the port it gave.
struct Answerer {
  Answerer(boost::asio::io_context& io, const std::string& ip)
      : acceptor(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(ip), 0)) {
    accept();
  }
  void accept() {
    acceptor.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket) {
      if (!ec) accept();
    });
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
  boost::asio::ip::tcp::acceptor acceptor;
};


// The host's program stops answering (a killed host leaves its group up):
// the joiner reports its link down and leaves the group; the host, whose
// joiner still answers, keeps its group until it lets it go, and that ends
// its watch with the clock standing still.
TEST(LinkLiveness, AJoinerWhoseHostStopsAnsweringReportsTheLinkDownAndLeaves) {
  testing::WifiPair pair;
  boost::asio::io_context io;
  auto host_program = std::make_unique<Answerer>(io, "127.0.78.1");
  Answerer joiner_program(io, "127.0.78.2");
  for (auto* device : {&pair.a, &pair.b}) device->env.timeouts.liveness_interval_ms = PeerWifiTimeouts{}.liveness_interval_ms;
  pair.a.platform->set_host_port(host_program->port());
  pair.b.env.control_port = joiner_program.port();
  auto listener_b = std::make_shared<testing::RecordingLinkListener>();
  pair.b.registry.install_listeners(listener_b, pair.b.consent,
                                    std::make_shared<platform::CorePeerWifiAdapterSink>(pair.b.table, pair.b.registry, pair.clock));
  std::optional<WifiResult<HeldGroup>> a, b;
  testing::spawn_awaitable(io, run_peer_wifi_link(pair.context_a()), a);
  testing::spawn_awaitable(io, run_peer_wifi_link(pair.context_b()), b);
  pair.drive(io, [&] { return a && b; });
  ASSERT_TRUE(a && *a && b && *b);
  ASSERT_EQ((**a)->role(), sm::PeerWifiLane::Host);
  EXPECT_EQ((**b)->link().peer_port, host_program->port());
  EXPECT_EQ((**a)->link().peer_port, joiner_program.port());
  const std::uint64_t interval = PeerWifiTimeouts{}.liveness_interval_ms;
  auto step = [&] {
    pair.clock.advance(interval);
    for (int i = 0; i < 50; ++i) {
      io.restart();
      io.run_for(std::chrono::milliseconds(10));
    }
  };
  // Both programs answer: both groups stay.
  step();
  step();
  EXPECT_FALSE((**a)->released());
  EXPECT_FALSE((**b)->released());

  host_program.reset();
  step();
  EXPECT_TRUE((**b)->released());
  EXPECT_EQ(pair.b.platform->calls().leaves, 1u);
  const auto states = listener_b->states();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back(), R"x(Down { reason: "the peer stopped answering on the group (refused)" })x");
  EXPECT_FALSE((**a)->released()) << "the joiner's program still answers the host";

  (**a)->release_group();
  io.restart();
  io.poll();
  EXPECT_FALSE(pair.clock.next_sleeper()) << "a released group's watch sleeps no more";
  EXPECT_EQ(pair.a.platform->calls().leaves, 1u);
}

}  // namespace
}  // namespace qv::peer_wifi
