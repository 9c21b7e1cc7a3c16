// Lane muxes, each against the best reference measured in the same run:
// - control lines per second through mux links and anchors (1 and 4 busy
//   lanes) against the same loopback LAN control line bare; the lanes' shares
//   as Jain's index; routing one item on one core;
// - bytes per second of 1, 4 and 8 loopback streams through AWDL lane mux
//   sessions over one simulated platform link (loopback TCP, the link's own
//   framing) against that link carrying the same bytes as one stream in the
//   same 16 KiB frames; Jain's index over the lanes; what the other lanes get
//   while one stops reading; the memory 8 busy lanes add. The link runs once
//   on loopback and once across a veth pair between two network namespaces
//   (skipped with the reason where they cannot be made).
// Control lines run on one thread; the two AWDL devices have a thread each,
// and so do the two ends of the reference link.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/domain/crypto/hex.h"
#include "core/ports/transports/socket_endpoint.h"
#include "core/transports/awdl_mux/awdl_mux_session.h"
#include "core/transports/lan/control_net.h"
#include "core/transports/lan/tcp_stream_internal.h"
#include "core/wires/mux/mux_anchor.h"
#include "core/wires/mux/mux_link.h"
#include "testing/awdl_sim/framed_tcp_link.h"
#include "testing/netns_pair.h"
#include "testing/tcp_line_transport.h"

namespace qv::bench_mux {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

double jain(const std::vector<double>& x) {
  double sum = 0, sq = 0;
  for (double v : x) {
    sum += v;
    sq += v * v;
  }
  return sq == 0 ? 0 : sum * sum / (static_cast<double>(x.size()) * sq);
}

// Each side of a ratio runs this many times, the two interleaved, and the
// fastest run of each counts: the machine is shared, and a run that lost its
// core for a while says nothing about either side.
constexpr int kRounds = 3;

double rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

wire::LaneId sid_of(int n) {
  wire::LaneId id{};
  id[0] = 0x5a;
  id[15] = static_cast<std::uint8_t>(n + 1);
  return id;
}

// ---- control lines ----

struct LinePair {
  asio::io_context io;
  std::shared_ptr<lan::LanControlLine> left, right;
  LinePair() {
    boost::system::error_code ec;
    auto [a, b] = testing::loopback_socket_pair(io, ec);
    left = lan::wrap_control_stream(lan::make_dialed_stream(std::move(a), std::nullopt), std::nullopt, std::nullopt);
    right = lan::wrap_control_stream(lan::make_dialed_stream(std::move(b), std::nullopt), std::nullopt, std::nullopt);
  }
};

wires::ControlMessage line_of(int lane) {
  return wires::Cancel{.session_id = crypto::hex_lower(sid_of(lane)), .reason = std::string(150, 'r')};
}

double bare_lines(int total) {
  LinePair p;
  int got = 0;
  const auto msg = line_of(0);
  asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < total; ++i) (void)co_await p.left->send(msg);
  }, asio::detached);
  asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
    while (got < total) {
      auto r = co_await p.right->recv();
      if (!r) co_return;
      ++got;
    }
  }, asio::detached);
  const auto t0 = Clock::now();
  p.io.run();
  return got == total ? seconds_since(t0) : -1;
}

struct MuxRun {
  double secs = -1;
  double jain = 0;
};

// `lanes` anchors on one end, each sending its session's lines; the other
// end's link hands out the peer lanes, one reader each.
MuxRun mux_lines(int total, int lanes) {
  LinePair p;
  auto send_link = mux::open_mux_link(p.io.get_executor(), p.left);
  auto recv_link = mux::open_mux_link(p.io.get_executor(), p.right);
  const int per_lane = total / lanes;
  std::vector<int> got(lanes, 0);
  std::vector<double> half_shares;
  int all = 0;
  for (int l = 0; l < lanes; ++l) {
    asio::co_spawn(p.io, [&, l]() -> asio::awaitable<void> {
      mux::MuxAnchor anchor(send_link);
      const auto msg = line_of(l);
      for (int i = 0; i < per_lane; ++i) (void)co_await anchor.send(msg);
    }, asio::detached);
  }
  asio::co_spawn(p.io, [&]() -> asio::awaitable<void> {
    for (int l = 0; l < lanes; ++l) {
      auto lane = co_await mux::mux_link_wait(*recv_link);
      if (!lane) co_return;
      asio::co_spawn(p.io, [&, lane]() -> asio::awaitable<void> {
        const int idx = lane->lane_id()[15] - 1;
        while (got[idx] < per_lane) {
          auto r = co_await lane->recv();
          if (!r) co_return;
          ++got[idx];
          if (++all == per_lane * lanes / 2)
            for (int v : got) half_shares.push_back(v);
          if (all == per_lane * lanes) p.io.stop();  // the link's reader would run on
        }
      }, asio::detached);
    }
  }, asio::detached);
  const auto t0 = Clock::now();
  p.io.run();  // as the bare line runs, until the last line arrived
  MuxRun r;
  if (all == per_lane * lanes) r.secs = seconds_since(t0);
  r.jain = jain(half_shares);
  recv_link.reset();
  send_link.reset();
  p.io.restart();
  p.io.poll();
  return r;
}

void BM_MuxControlLinesAgainstBareLine(benchmark::State& state) {
  const int lanes = static_cast<int>(state.range(0));
  const int kTotal = std::getenv("QV_BENCH_MUX_LINES") ? std::atoi(std::getenv("QV_BENCH_MUX_LINES")) : 200'000;
  for (auto _ : state) {
    double bare = -1;
    MuxRun mux;
    for (int round = 0; round < kRounds; ++round) {
      const double b = bare_lines(kTotal);
      const MuxRun m = mux_lines(kTotal, lanes);
      if (b <= 0 || m.secs <= 0) {
        bare = -1;
        break;
      }
      if (bare <= 0 || b < bare) bare = b;
      if (mux.secs <= 0 || m.secs < mux.secs) mux = m;
    }
    if (bare <= 0 || mux.secs <= 0) {
      state.SkipWithError("lines lost");
      return;
    }
    const double ratio = bare / mux.secs;
    std::printf("mux lines, %d busy lane(s): %.0f lines/s against %.0f bare, ratio %.3f (aim >= 0.9), Jain %.4f (aim >= 0.99)\n",
                lanes, kTotal / mux.secs, kTotal / bare, ratio, mux.jain);
    state.counters["ratio"] = ratio;
    state.counters["jain"] = mux.jain;
    state.counters["lines_per_s"] = kTotal / mux.secs;
  }
}
BENCHMARK(BM_MuxControlLinesAgainstBareLine)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// One inbound item routed: mux_item_of (its 32 hex digits), the table and the
// queue push, round-robin over 4 session lanes (aim >= 1 M/s on one core).
void BM_MuxRouteOneItem(benchmark::State& state) {
  asio::io_context io;
  class Idle final : public ports::ControlTransport {
   public:
    asio::awaitable<Status> send(wires::ControlMessage) override { co_return Status{}; }
    asio::awaitable<Result<wires::ControlMessage>> recv() override { co_return fail(ErrorKind::Cancelled); }
    bool is_ble() const override { return false; }
    bool is_sealed() const override { return false; }
    bool is_lan() const override { return false; }
    bool is_direct() const override { return true; }
  };
  auto link = mux::open_mux_link(io.get_executor(), std::make_shared<Idle>());
  std::vector<std::shared_ptr<mux::MuxLane>> lanes;
  std::vector<wires::ControlMessage> msgs;
  for (int l = 0; l < 4; ++l) {
    lanes.push_back(mux::mux_route_sid(*link, sid_of(l)).value());
    msgs.push_back(line_of(l));
  }
  constexpr int kPerRound = 200;  // per lane, under the 256 a lane holds
  std::int64_t items = 0;
  Clock::duration routing{};  // the timed part alone, for the line printed
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kPerRound; ++i) {
      for (int l = 0; l < 4; ++l) {
        wires::ControlMessage m = msgs[l];
        const mux::MuxItem key = mux::mux_item_of(m);
        mux::route_mux_item(link->state(), key, std::move(m));
      }
    }
    routing += Clock::now() - t0;
    state.PauseTiming();  // taking the items off the lanes is not routing
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      for (auto& lane : lanes)
        for (int i = 0; i < kPerRound; ++i) (void)co_await lane->recv();
    }, asio::detached);
    io.restart();
    io.run();
    state.ResumeTiming();
    items += 4 * kPerRound;
  }
  state.SetItemsProcessed(items);
  const double secs = state.iterations() == 0 ? 0 : std::chrono::duration<double>(routing).count();
  if (secs > 0) std::printf("mux routing one item: %.2f M items/s on one core (aim >= 1 M/s)\n", items / secs / 1e6);
}
BENCHMARK(BM_MuxRouteOneItem)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// ---- AWDL lanes ----

// The namespaces the veth legs run across, made on first use; null with the
// reason where they cannot be made.
const testing::NetnsPair* veth_pair(std::string& why) {
  static auto made = testing::NetnsPair::create();
  if (!made) {
    why = made.error();
    return nullptr;
  }
  return made->get();
}

// A connected TCP pair across the veth: the listener opened in b's namespace,
// the dialler in a's (a socket stays in the namespace it was opened in).
std::pair<tcp::socket, tcp::socket> veth_socket_pair(asio::io_context& io, const testing::NetnsPair& pair) {
  tcp::acceptor acc(io);
  tcp::socket near(io);
  {
    testing::NetnsThreadScope in_b(pair.b());
    acc.open(tcp::v4());
    acc.bind(tcp::endpoint(asio::ip::make_address(pair.b().ipv4), 0));
    acc.listen();
  }
  {
    testing::NetnsThreadScope in_a(pair.a());
    near.open(tcp::v4());
  }
  near.connect(acc.local_endpoint());
  tcp::socket far = acc.accept();
  return {std::move(near), std::move(far)};
}

// The two ends of one simulated platform link, each on its own io_context
// (its own thread during a run), as on two devices; over loopback, or across
// the veth when `veth` is given.
struct SimLinkPair {
  std::shared_ptr<testing::awdl_sim::FramedTcpLink> a, b;
  SimLinkPair(asio::io_context& io_a, asio::io_context& io_b, const testing::NetnsPair* veth) {
    boost::system::error_code ec;
    auto [x, y] = veth ? veth_socket_pair(io_a, *veth) : testing::loopback_socket_pair(io_a, ec);
    tcp::socket moved(io_b);
    moved.assign(tcp::v4(), y.release(), ec);
    a = testing::awdl_sim::FramedTcpLink::start(std::move(x));
    b = testing::awdl_sim::FramedTcpLink::start(std::move(moved));
  }
};

// Runs both io_contexts on threads of their own until `done` holds.
void run_two(asio::io_context& io_a, asio::io_context& io_b, const std::function<bool()>& done,
             double give_up_s = 120) {
  auto guard_a = asio::make_work_guard(io_a);
  auto guard_b = asio::make_work_guard(io_b);
  std::thread ta([&] { io_a.run(); });
  std::thread tb([&] { io_b.run(); });
  const auto t0 = Clock::now();
  while (!done() && seconds_since(t0) < give_up_s) std::this_thread::sleep_for(std::chrono::microseconds(200));
  io_a.stop();
  io_b.stop();
  ta.join();
  tb.join();
  io_a.restart();
  io_b.restart();
}

// The same bytes as one stream of 16 KiB data frames over the bare link.
double bare_link(std::size_t total, const testing::NetnsPair* veth) {
  asio::io_context io_a, io_b;
  SimLinkPair link(io_a, io_b, veth);
  const std::size_t frames = total / awdl_mux::kLaneReadChunk;
  std::atomic<std::size_t> got{0};
  auto out = link.a->stream();
  auto in = link.b->stream();
  asio::co_spawn(io_a, [&]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> body(awdl_mux::kLaneReadChunk, 'x');
    for (std::size_t i = 0; i < frames; ++i)
      (void)co_await out->write_frame(awdl_mux::build_awdl_lane_frame(1, awdl_mux::LaneOp::Data, body));
  }, asio::detached);
  asio::co_spawn(io_b, [&]() -> asio::awaitable<void> {
    while (got < frames) {
      auto f = co_await in->read_frame();
      if (!f || !*f) co_return;
      ++got;
    }
  }, asio::detached);
  const auto t0 = Clock::now();
  run_two(io_a, io_b, [&] { return got.load() >= frames; });
  const double secs = seconds_since(t0);
  link.a->down("done");
  link.b->down("done");
  io_a.poll();
  io_b.poll();
  return got == frames ? secs : -1;
}

struct BridgeRun {
  double secs = -1;
  double jain = 0;
  std::vector<std::size_t> bytes;  // per lane, at the end
  double rss_added_mib = 0;
};

// `streams` loopback clients through a dialing session to an answering one
// whose lanes end at a local sink. With `stall_first`, the first sink stops
// reading after 1 MiB and the run ends after `stall_seconds`.
BridgeRun bridge_streams(std::size_t total, int streams, const testing::NetnsPair* veth, bool stall_first = false,
                         double stall_seconds = 0) {
  asio::io_context io_a, io_b;  // the sending device, the receiving device
  SimLinkPair link(io_a, io_b, veth);
  const double rss0 = rss_mib();
  std::atomic<double> rss_peak{rss0};
  tcp::acceptor sink(io_b, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const ports::SocketAddr sink_at = ports::socket_addr_of(sink.local_endpoint());
  auto answering = awdl_mux::AwdlMuxSession::open(io_b.get_executor(), link.b->stream(),
                                                  awdl_mux::AwdlLocalListeners{sink_at, sink_at});
  auto dialing = awdl_mux::AwdlMuxSession::open(io_a.get_executor(), link.a->stream(), std::nullopt);
  const platform::AwdlDialToken token{7};
  auto listener = awdl_mux::bind_awdl_loopback_lane(io_a.get_executor()).value();
  const auto at = awdl_mux::awdl_loopback_lane_address(*listener).value();
  dialing->arm(std::move(listener), awdl_mux::LaneEndpointKind::Data, token);

  const std::size_t per = total / streams;
  std::vector<std::atomic<std::size_t>> bytes(streams);
  std::atomic<std::size_t> all{0};
  std::vector<double> half;  // written once, on io_b
  std::atomic<bool> half_taken{false};
  std::vector<std::shared_ptr<tcp::socket>> sinks;
  asio::co_spawn(io_b, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < streams; ++i) {
      auto [ec, s] = co_await sink.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto sock = std::make_shared<tcp::socket>(std::move(s));
      sinks.push_back(sock);
      asio::co_spawn(io_b, [&, i, sock]() -> asio::awaitable<void> {
        std::vector<char> buf(64 * 1024);
        for (;;) {
          if (stall_first && i == 0 && bytes[0] >= (1u << 20)) co_return;  // stops reading, keeps the socket
          auto [e, n] = co_await sock->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
          if (e) co_return;
          bytes[i] += n;
          if ((all += n) >= total / 2 && !half_taken.exchange(true))
            for (auto& b : bytes) half.push_back(static_cast<double>(b.load()));
        }
      }, asio::detached);
    }
  }, asio::detached);
  // Clients in turn, so lane i is client i and sink i.
  std::vector<std::shared_ptr<tcp::socket>> clients;
  asio::co_spawn(io_a, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < streams; ++i) {
      auto c = std::make_shared<tcp::socket>(io_a);
      clients.push_back(c);
      co_await c->async_connect(*ports::socket_endpoint_of(at), asio::use_awaitable);
      co_await asio::async_write(*c, asio::buffer(token), asio::use_awaitable);
      while (dialing->lane_count() < static_cast<std::size_t>(i + 1)) {
        asio::steady_timer t(io_a, std::chrono::microseconds(100));
        co_await t.async_wait(asio::use_awaitable);
      }
      asio::co_spawn(io_a, [c, per]() -> asio::awaitable<void> {
        std::vector<char> chunk(64 * 1024, 'y');
        for (std::size_t sent = 0; sent < per; sent += chunk.size()) {
          auto [e, n] = co_await asio::async_write(*c, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
          if (e) co_return;
        }
      }, asio::detached);
    }
  }, asio::detached);
  const auto t0 = Clock::now();
  const std::size_t want = per * static_cast<std::size_t>(streams);
  int polls = 0;
  run_two(io_a, io_b, [&] {
    if (++polls % 250 == 0) rss_peak = std::max(rss_peak.load(), rss_mib());
    if (stall_first) return seconds_since(t0) > stall_seconds;
    return all.load() >= want;
  });
  BridgeRun r;
  r.secs = seconds_since(t0);
  r.jain = jain(half);
  r.rss_added_mib = rss_peak - rss0;
  for (auto& b : bytes) r.bytes.push_back(b.load());
  dialing->shutdown();
  answering->shutdown();
  link.a->down("done");
  link.b->down("done");
  boost::system::error_code ignored;
  for (auto& c : clients) c->close(ignored);
  for (auto& c : sinks) c->close(ignored);
  sink.close(ignored);
  for (int i = 0; i < 20; ++i) {
    io_a.poll();
    io_b.poll();
  }
  return r;
}

// range(0) streams; range(1) 1 for the veth, 0 for loopback.
void BM_AwdlBridgeStreamsAgainstOneStream(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const bool over_veth = state.range(1) != 0;
  const char* road = over_veth ? "veth" : "loopback";
  std::string why;
  const testing::NetnsPair* veth = over_veth ? veth_pair(why) : nullptr;
  if (over_veth && !veth) {
    std::printf("awdl bridge over the veth: skipped, %s\n", why.c_str());
    return state.SkipWithError(why.c_str());
  }
  constexpr std::size_t kTotal = std::size_t{256} << 20;
  for (auto _ : state) {
    double bare = -1;
    BridgeRun run;
    for (int round = 0; round < kRounds; ++round) {
      const double b = bare_link(kTotal, veth);
      BridgeRun r = bridge_streams(kTotal, streams, veth);
      if (b <= 0 || r.secs <= 0) {
        bare = -1;
        break;
      }
      if (bare <= 0 || b < bare) bare = b;
      const double peak = std::max(run.rss_added_mib, r.rss_added_mib);  // the first round's, mostly
      if (run.secs <= 0 || r.secs < run.secs) run = std::move(r);
      run.rss_added_mib = peak;
    }
    if (bare <= 0 || run.secs <= 0) {
      state.SkipWithError("bytes lost");
      return;
    }
    const double ratio = bare / run.secs;
    std::printf("awdl bridge, %d stream(s) over one %s link: %.0f MB/s against %.0f MB/s as one stream, ratio %.3f "
                "(aim >= 0.9), Jain %.4f (aim >= 0.95), memory added %.1f MiB\n",
                streams, road, kTotal / run.secs / 1e6, kTotal / bare / 1e6, ratio, run.jain, run.rss_added_mib);
    state.counters["ratio"] = ratio;
    state.counters["jain"] = run.jain;
    state.counters["rss_added_MiB"] = run.rss_added_mib;
  }
}
BENCHMARK(BM_AwdlBridgeStreamsAgainstOneStream)
    ->ArgsProduct({{1, 4, 8}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_AwdlBridgeOneLaneStopsReading(benchmark::State& state) {
  constexpr std::size_t kTotal = std::size_t{256} << 20;
  for (auto _ : state) {
    const BridgeRun run = bridge_streams(kTotal, 4, nullptr, true, 2.0);
    std::size_t others = 0;
    for (std::size_t i = 1; i < run.bytes.size(); ++i) others += run.bytes[i];
    std::printf("awdl bridge, 4 lanes, one stops reading after 1 MiB: the other three got %.1f MiB in %.1f s (%.1f MB/s)\n",
                others / 1048576.0, run.secs, others / run.secs / 1e6);
    state.counters["others_MBps"] = others / run.secs / 1e6;
  }
}
BENCHMARK(BM_AwdlBridgeOneLaneStopsReading)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace qv::bench_mux
