// The LAN control line over loopback TCP: the round trip of a 1 KiB line (a
// send on one end, a receive on the other, and back), and one-way lines per
// second.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/transports/lan/control_net.h"
#include "core/transports/lan/tcp_stream_internal.h"
#include "testing/tcp_line_transport.h"

namespace {

namespace asio = boost::asio;

struct LinePairForBench {
  LinePairForBench() {
    boost::system::error_code ec;
    auto [a, b] = qv::testing::loopback_socket_pair(ctx, ec);
    left = qv::lan::wrap_control_stream(qv::lan::make_dialed_stream(std::move(a), std::nullopt), std::nullopt,
                                        std::nullopt);
    right = qv::lan::wrap_control_stream(qv::lan::make_dialed_stream(std::move(b), std::nullopt), std::nullopt,
                                         std::nullopt);
  }
  // Declared before the lines so that it is destroyed after them: their sockets are bound to this
  // context.
  asio::io_context ctx;
  std::unique_ptr<qv::lan::LanControlLine> left, right;
};

qv::wires::ControlMessage one_kib_message() {
  // {"type":"cancel","sessionId":"aaa..."} of 1,024 bytes.
  return qv::wires::Cancel{.session_id = std::string(1024 - 32, 'a')};
}

void BM_LanControlLineRoundTrip1KiB(benchmark::State& state) {
  LinePairForBench p;
  const auto msg = one_kib_message();
  for (auto _ : state) {
    // Nothing runs at the spawn; the coroutine starts inside run() below, on this same thread. The
    // captured references stay valid because run() returns before the iteration ends.
    auto f = asio::co_spawn(
        p.ctx,
        [&]() -> asio::awaitable<bool> {
          if (!co_await p.left->send(msg)) co_return false;
          auto got = co_await p.right->recv();
          // Sends back the message as received, so one iteration covers two sends and two
          // receives, strictly one after another.
          if (!got || !co_await p.right->send(*got)) co_return false;
          co_return static_cast<bool>(co_await p.left->recv());
        },
        asio::use_future);
    // A context that has run out of work stays stopped. Without the restart, the next iteration's
    // run() would return at once and f.get() would wait forever.
    p.ctx.restart();
    p.ctx.run();
    if (!f.get()) state.SkipWithError("round trip failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LanControlLineRoundTrip1KiB)->Unit(benchmark::kMicrosecond);

void BM_LanControlLinesPerSecond1KiB(benchmark::State& state) {
  LinePairForBench p;
  const auto msg = one_kib_message();
  constexpr int kBatch = 1000;
  for (auto _ : state) {
    // Sender and receiver are separate coroutines that take turns on one thread: about 1 MB per
    // batch may overfill the socket buffers, and a sender awaited alone could then stall.
    auto sender = asio::co_spawn(
        p.ctx,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kBatch; ++i) (void)co_await p.left->send(msg);
        },
        asio::use_future);
    auto receiver = asio::co_spawn(
        p.ctx,
        [&]() -> asio::awaitable<int> {
          int n = 0;
          // A failed receive adds 0 and the loop goes on, so a shortfall shows in the count
          // compared below.
          for (int i = 0; i < kBatch; ++i) n += static_cast<bool>(co_await p.right->recv());
          co_return n;
        },
        asio::use_future);
    p.ctx.restart();
    p.ctx.run();
    sender.get();
    if (receiver.get() != kBatch) state.SkipWithError("lines lost");
  }
  // Items are single lines here, 1,000 per iteration, where the other benchmark counts round
  // trips.
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_LanControlLinesPerSecond1KiB)->Unit(benchmark::kMillisecond);

}  // namespace
