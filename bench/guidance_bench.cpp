// The path pick's LAN road on loopback: the candidate exchange over a control
// line and the probe of the peer's LAN candidate through to a confirmed data
// path (ms), beside a bare TCP connect with one line round trip as the
// reference; and the lane decision of a pick whose only lane is the internet
// on a first attempt, which asks nobody (µs), beside copying its lane lists.
// A whole pick to a confirmed LAN candidate (ms) stands beside the same
// reference; an internet-consent decision that asks nobody (µs) beside
// spawning and running an empty coroutine the same way.
#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "core/services/sessions/guidance/service/candidate_exchange.h"
#include "core/services/sessions/guidance/service/internet_consent.h"
#include "core/services/sessions/guidance/service/path_pick.h"
#include "core/services/sessions/guidance/service/lane_ranking.h"
#include "core/services/sessions/guidance/service/lan_probes.h"
#include "testing/scripted_probe_peers.h"
#include "testing/tcp_line_transport.h"

namespace qv::bench_guidance {

namespace asio = boost::asio;
namespace ip = asio::ip;
using sessions::GuidedLane;

// The exchange request, the peer's reply, the setup probe and the consent registry entry all use
// this one id, so those steps refer to the same session.
constexpr const char* kSession = "00112233445566778899aabbccddeeff";

// The peer: answers our candidates with its LAN candidate, then answers one
// probe ping on the probe's connection.
asio::awaitable<void> peer_answers(testing::TcpLineTransport* line, ip::tcp::acceptor* acceptor, std::string addr) {
  // The peer waits for our message before it answers, but doesn't look at what it says: whatever
  // arrives sets off the same reply. If the read fails, it ends without sending or accepting
  // anything.
  auto first = co_await line->recv();
  if (!first) co_return;
  wires::ControlMessage reply = wires::Candidates{kSession, {wires::Candidate{"lan-host", addr}}, std::nullopt};
  (void)co_await line->send(std::move(reply));
  // The acceptor has been listening since it was constructed, so a probe that dials before this
  // accept is reached waits in the backlog and isn't refused.
  auto sock = co_await acceptor->async_accept(asio::use_awaitable);
  testing::TcpLineTransport probe(std::move(sock));
  auto ping = co_await probe.recv();
  if (ping) {
    wires::ControlMessage pong = wires::LinkPong{};
    (void)co_await probe.send(std::move(pong));
  }
}

// The dial function keeps a reference to io, and so does each copy of the returned context, so io
// has to outlive them all.
nearby::ProbeContext tcp_probe_context(asio::io_context& io) {
  nearby::ProbeContext ctx;
  ctx.handshake = testing::ping_handshake;
  // This lambda is a coroutine whose capture lives in the closure, not in the coroutine frame, so
  // the stored dial function must stay alive until the connect finishes. The address is taken by
  // value and is kept in the frame.
  ctx.dial = [&io](ports::SocketEndpoint addr) -> asio::awaitable<Result<nearby::ProbeConnection>> {
    ip::tcp::socket sock(io);
    // as_tuple hands back the connect error as a value. A refused connection thus becomes a
    // Transport failure for the probe to handle, where plain use_awaitable would throw through it.
    auto [ec] = co_await sock.async_connect(addr, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(ErrorKind::Transport, ec.message());
    co_return std::make_shared<testing::TcpLineTransport>(std::move(sock));
  };
  return ctx;
}

// Runs the two halves of the LAN road in order: the candidates the peer sent back are what the
// probe then dials. The answer is true only if the probe holds a result.
asio::awaitable<bool> exchange_and_probe(ports::ControlTransport* ours, const nearby::ProbeContext* ctx) {
  sessions::guidance::CandidateExchangeRequest req;
  req.session_id = kSession;
  req.anchor = nearby::AnchorRung::Lan;
  auto ex = co_await sessions::guidance::exchange_candidates(*ours, std::move(req), system_wait_clock(),
                                                             sessions::SessionTimeouts{});
  // Two checks are needed: the exchange itself may fail, or it may succeed with an alternative
  // other than exchanged candidates, and std::get below would throw on that.
  if (!ex || !std::holds_alternative<sessions::guidance::ExchangedCandidates>(*ex)) co_return false;
  auto probe = co_await sessions::guidance::run_setup_probe(
      kSession, nearby::AnchorRung::Lan, false,
      std::get<sessions::guidance::ExchangedCandidates>(*ex).peer_candidates, *ctx);
  co_return probe.probe.has_value();
}

void BM_PickLanRoadToConfirmedCandidate(benchmark::State& state) {
  asio::io_context io;
  // Port 0 lets the system choose a free port, which is read back to build the address the peer
  // advertises. The listener is made once, outside the timed loop.
  ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
  const std::string addr = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  const auto ctx = tcp_probe_context(io);
  for (auto _ : state) {
    boost::system::error_code ec;
    auto [a, b] = testing::loopback_socket_pair(io, ec);
    testing::TcpLineTransport ours(std::move(a)), theirs(std::move(b));
    // Nothing runs yet: both coroutines are only queued until io.run(). An exception in this
    // detached one is dropped, so trouble on the peer's side shows only through the result of the
    // other.
    asio::co_spawn(io, peer_answers(&theirs, &acceptor, addr), asio::detached);
    auto ok = asio::co_spawn(io, exchange_and_probe(&ours, &ctx), asio::use_future);
    // Once run() has finished its work the context counts as stopped. Without the restart, the
    // next iteration's run() would return at once and ok.get() would wait forever.
    io.restart();
    io.run();
    if (!ok.get()) state.SkipWithError("no confirmed candidate");
  }
}
BENCHMARK(BM_PickLanRoadToConfirmedCandidate)->Unit(benchmark::kMillisecond);

// The reference work is one connect, one line out and one line back. Only the arrival of a reply
// counts; its content isn't checked.
asio::awaitable<bool> connect_and_round_trip(asio::io_context* io, ports::SocketEndpoint at) {
  ip::tcp::socket sock(*io);
  auto [ec] = co_await sock.async_connect(at, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return false;
  testing::TcpLineTransport line(std::move(sock));
  wires::ControlMessage ping = wires::LinkPing{};
  if (!co_await line.send(std::move(ping))) co_return false;
  co_return static_cast<bool>(co_await line.recv());
}

asio::awaitable<void> echo_one(ip::tcp::acceptor* acceptor) {
  auto sock = co_await acceptor->async_accept(asio::use_awaitable);
  testing::TcpLineTransport line(std::move(sock));
  auto got = co_await line.recv();
  if (got) (void)co_await line.send(std::move(*got));
}

void BM_ReferenceConnectAndOneRoundTrip(benchmark::State& state) {
  asio::io_context io;
  ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
  const auto at = acceptor.local_endpoint();
  // Each iteration opens a single TCP connection, while the LAN road benchmarks also set up a
  // socket pair for the control line inside their loops.
  for (auto _ : state) {
    asio::co_spawn(io, echo_one(&acceptor), asio::detached);
    auto ok = asio::co_spawn(io, connect_and_round_trip(&io, at), asio::use_future);
    io.restart();
    io.run();
    if (!ok.get()) state.SkipWithError("round trip failed");
  }
}
BENCHMARK(BM_ReferenceConnectAndOneRoundTrip)->Unit(benchmark::kMillisecond);

asio::awaitable<bool> whole_pick(std::shared_ptr<ports::ControlTransport> ours, const nearby::ProbeContext* ctx,
                                 sessions::GuidanceRegistry* registry) {
  sessions::guidance::PathPickRequest req;
  req.session_id.fill(0x11);
  req.anchor = nearby::AnchorRung::Lan;
  // One transport serves as both the control and the control wire, which is why it comes in as a
  // shared_ptr.
  req.control = ours;
  req.control_wire = ours;
  req.probe_context = *ctx;
  req.registry = registry;
  auto got = co_await sessions::guidance::guidance_pick_path(std::move(req));
  // A pick that fails or settles on another outcome gives false, so only a LanDirect answer
  // passes.
  co_return got && std::holds_alternative<sessions::guidance::LanDirectOutcome>(*got);
}

void BM_WholePickToConfirmedLanCandidate(benchmark::State& state) {
  asio::io_context io;
  ip::tcp::acceptor acceptor(io, ip::tcp::endpoint(ip::address_v4::loopback(), 0));
  const std::string addr = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  const auto ctx = tcp_probe_context(io);
  // The registry outlives the loop, so every pick gets the same registry and the same session id.
  sessions::GuidanceRegistry registry;
  for (auto _ : state) {
    boost::system::error_code ec;
    auto [a, b] = testing::loopback_socket_pair(io, ec);
    auto ours = std::make_shared<testing::TcpLineTransport>(std::move(a));
    testing::TcpLineTransport theirs(std::move(b));
    asio::co_spawn(io, peer_answers(&theirs, &acceptor, addr), asio::detached);
    auto ok = asio::co_spawn(io, whole_pick(ours, &ctx, &registry), asio::use_future);
    io.restart();
    io.run();
    if (!ok.get()) state.SkipWithError("the pick did not answer LanDirect");
  }
}
BENCHMARK(BM_WholePickToConfirmedLanCandidate)->Unit(benchmark::kMillisecond);

asio::awaitable<bool> consent_once(sessions::GuidanceRegistry* registry) {
  using namespace sessions::guidance;
  ConsentRequest req{std::string(kSession), {GuidedLane::ServerP2p}, nullptr, GuidedLane::ServerP2p, false};
  const ConsentOutcome got = co_await internet_consent(std::move(req), *registry, system_wait_clock(), 30'000);
  co_return got.code == OutcomeCode::GoOn;
}
asio::awaitable<bool> empty_once() { co_return true; }

// Takes a factory and not a ready awaitable, because an awaitable can be awaited only once and
// each iteration needs a new one. The context is built outside the loop, so its construction isn't
// timed.
template <class Spawn>
void run_decisions(benchmark::State& state, Spawn spawn) {
  asio::io_context io;
  for (auto _ : state) {
    auto ok = asio::co_spawn(io, spawn(), asio::use_future);
    io.restart();
    io.run();
    if (!ok.get()) state.SkipWithError("the decision asked someone");
  }
}

void BM_ConsentDecisionAsksNobody(benchmark::State& state) {
  // The user allowed the internet already: the decision reads the entry and
  // answers at once.
  sessions::GuidanceRegistry registry;
  // The entry is stored under the id and lane that consent_once asks about, and before the loop,
  // so that the timing covers the decision alone.
  registry.set_pair_lanes(kSession, {GuidedLane::ServerP2p});
  registry.propose_chosen_lane(kSession, std::nullopt, true);
  run_decisions(state, [&] { return consent_once(&registry); });
}
BENCHMARK(BM_ConsentDecisionAsksNobody)->Unit(benchmark::kMicrosecond);

// Goes through the same loop as the consent benchmark, so the spawn, restart and future cost the
// same in both and the difference is the decision itself.
void BM_ReferenceSpawnEmptyCoroutine(benchmark::State& state) { run_decisions(state, [] { return empty_once(); }); }
BENCHMARK(BM_ReferenceSpawnEmptyCoroutine)->Unit(benchmark::kMicrosecond);

void BM_LaneDecisionAsksNobody(benchmark::State& state) {
  using namespace sessions::guidance;
  // Both sides list a server-p2p candidate, but only the peer lists lan-host.
  const std::optional<wires::Candidate> ours = wires::Candidate{"server-p2p", "srflx"};
  const std::vector<wires::Candidate> theirs{{"lan-host", "10.0.0.9:53318"}, {"server-p2p", "srflx"}};
  // Stays empty, as on a first attempt: no lane has failed yet.
  const LaneList dropped;
  for (auto _ : state) {
    const bool both = both_offer_server(ours, theirs);
    auto forced = forced_mode(false, false, both);
    LaneList ranked = rank_lanes(false, both, false);
    // A separate copy, because the next call takes the offered and the ranked lists side by side.
    LaneList offered = ranked;
    drop_failed_lanes(offered, ranked, dropped);
    const bool unasked = start_unasked(offered, false, dropped);
    // The results are otherwise unused; these calls keep the compiler from removing the work being
    // timed.
    benchmark::DoNotOptimize(forced);
    benchmark::DoNotOptimize(best_ranked(ranked));
    benchmark::DoNotOptimize(unasked);
  }
}
BENCHMARK(BM_LaneDecisionAsksNobody)->Unit(benchmark::kMicrosecond);

void BM_ReferenceCopyLaneLists(benchmark::State& state) {
  const sessions::guidance::LaneList lanes{GuidedLane::ServerP2p};
  for (auto _ : state) {
    sessions::guidance::LaneList a = lanes;
    // Copies the copy, in the same way as the lane decision copies its ranked list into the
    // offered one.
    sessions::guidance::LaneList b = a;
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
  }
}
BENCHMARK(BM_ReferenceCopyLaneLists)->Unit(benchmark::kMicrosecond);

}  // namespace qv::bench_guidance
