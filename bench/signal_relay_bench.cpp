// The signalling relay against the loopback test account server's hub (wss),
// each figure with its reference measured in the same run, turn about:
// - a 256 KiB control line relayed A to B and answered (B sends it back), over
//   two registered clients' relay transports, against the same six chunk
//   payloads sent as bare `send` frames over two bare WebSocket connections
//   registered by hand through the same hub, each echoed by the other side
//   (aim: the line at least 0.8 of the bare rate);
// - a registration from the dial to `registered` against a bare WebSocket
//   handshake to the same server (aim: at most 1.3 times the time).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/median.h"
#include "core/domain/crypto/base64.h"
#include "core/domain/crypto/ed25519.h"
#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/sha256.h"
#include "core/platform/http/http_client_pool.h"
#include "core/wires/control/control_codec.h"
#include "core/wires/server_signal/relay_line.h"
#include "core/wires/server_signal/relay_transport.h"
#include "core/wires/server_signal/signal_client.h"
#include "core/wires/server_signal/signal_frame.h"
#include "core/wires/server_signal/signal_socket.h"
#include "testing/account_server.h"

namespace qv::bench_signal_relay {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The id is the lowercase hex SHA-256 of the public key. Its initialiser reads keys, so keys has
// to stay declared above it.
struct HubDevice {
  crypto::Ed25519KeyPair keys = crypto::generate_ed25519_keypair();
  std::string id = crypto::hex_lower(crypto::sha256_digest(keys.public_key));
};

// The server and one thread running the clients' io_context.
struct Hub {
  std::unique_ptr<testing::TestAccountServer> server;
  asio::io_context io;
  // Keeps io.run() from returning whenever no coroutine is pending, which is the case between two
  // calls of run().
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread runner;
  std::string error;

  // A failed start leaves error set, server null and no thread running. Callers check error first,
  // because url() and connect() go through server.
  Hub() {
    auto s = testing::TestAccountServer::start();
    if (!s) {
      error = s.error();
      return;
    }
    server = std::move(*s);
    // Set before the runner starts, so no dial on io can come ahead of it.
    platform::set_http_extra_ca_file(server->ca_file());
    runner = std::thread([this] { io.run(); });
  }
  // The thread is joined before the members go, since it still uses io. stop() makes io.run()
  // return without waiting for connections that are still open, and the joinable() check covers a
  // start that failed.
  ~Hub() {
    work.reset();
    io.stop();
    if (runner.joinable()) runner.join();
  }
  std::string url() const { return "wss://127.0.0.1:" + std::to_string(server->port()) + "/ws"; }
  template <class T>
  T run(asio::awaitable<T> a) {
    return asio::co_spawn(io, std::move(a), asio::use_future).get();
  }
  // The coroutine gets a view of the seed and not a copy, which holds because run() does not
  // return before it is done with d.
  Result<std::shared_ptr<wires::SignalClient>> connect(const HubDevice& d) {
    return run(wires::SignalClient::connect(io.get_executor(), url(), d.id, d.keys.seed.view()));
  }
};

// Both parameters are references, so they must outlive the co_await; the callers here await it at
// once. A frame that cannot be encoded is returned as an error before anything is written.
asio::awaitable<Status> write_frame(wires::SignalSocket& s, const wires::Frame& f) {
  auto text = wires::encode_signal_frame(f);
  if (!text) co_return std::unexpected(text.error());
  co_return co_await s.write_text(std::move(*text));
}

// One socket message is taken as one whole frame. A failed read and a failed decode both come back
// as the error.
asio::awaitable<Result<wires::Frame>> read_frame(wires::SignalSocket& s) {
  auto m = co_await s.read();
  if (!m) co_return std::unexpected(m.error());
  co_return wires::decode_signal_frame(m->bytes);
}

// A bare connection registered by hand: register, the challenge, the proof.
asio::awaitable<Result<std::shared_ptr<wires::SignalSocket>>> bare_registered(wires::SignalDialTarget target,
                                                                              const HubDevice& d) {
  // Dials on the executor it was started on, so under Hub::run the socket's work stays on the
  // runner thread.
  auto ex = co_await asio::this_coro::executor;
  auto s = co_await wires::SignalSocket::dial(ex, target);
  if (!s) co_return std::unexpected(s.error());
  wires::Frame reg;
  reg.t = std::string(wires::signal_frame_type::kRegister);
  reg.device_id = d.id;
  reg.payload = crypto::base64_encode(d.keys.public_key);
  if (auto w = co_await write_frame(**s, reg); !w) co_return std::unexpected(w.error());
  auto challenge = co_await read_frame(**s);
  if (!challenge) co_return std::unexpected(challenge.error());
  // The nonce travels as base64, but the signed message is built from its decoded bytes together
  // with the authority that was dialled, so the proof fits this connection's challenge alone.
  auto nonce = crypto::base64_decode(challenge->nonce);
  if (!nonce) co_return std::unexpected(nonce.error());
  const auto message = wires::ws_register_message(target.authority, *nonce);
  auto proof = wires::register_proof_frame(crypto::ed25519_sign_b64(message, d.keys.seed.view().first<32>()));
  if (auto w = co_await write_frame(**s, proof); !w) co_return std::unexpected(w.error());
  auto answer = co_await read_frame(**s);
  if (!answer) co_return std::unexpected(answer.error());
  // A refusal can be a well-formed frame too, so a successful read is not enough: without this
  // check the rounds would start on a connection the hub does not relay for.
  if (answer->t != wires::signal_frame_type::kRegistered) co_return fail(ErrorKind::Protocol, "not registered");
  co_return std::move(*s);
}

// A line of exactly the largest size a receiver takes: six chunks.
wires::ControlMessage largest_line() {
  wires::SessionHello hello;
  hello.session_id = std::string(32, 'a');
  const std::size_t base = wires::encode_control_line(hello)->size();
  hello.device_cert.assign(wires::SignalTimings{}.relay_line_max_bytes - base, 'c');
  return hello;
}

// One round of the line: A sends it, B receives it and sends it back, A receives.
asio::awaitable<Status> line_round(wires::RelayTransport& a, wires::RelayTransport& b, wires::ControlMessage line) {
  if (auto s = co_await a.send(line); !s) co_return s;
  auto at_b = co_await b.recv();
  if (!at_b) co_return std::unexpected(at_b.error());
  if (auto s = co_await b.send(std::move(*at_b)); !s) co_return s;
  auto back = co_await a.recv();
  if (!back) co_return std::unexpected(back.error());
  co_return Status{};
}

// One round of the bare frames: A sends every payload to B, B echoes each.
asio::awaitable<Status> bare_round(wires::SignalSocket& a, wires::SignalSocket& b, const std::string& a_id,
                                   const std::string& b_id, const std::vector<std::string>& payloads) {
  // A writes all its frames before anyone reads, so the sends do not wait for an answer in
  // between. Six payloads make twelve frames through the hub in a round.
  for (const auto& p : payloads) {
    wires::Frame send;
    send.t = std::string(wires::signal_frame_type::kSend);
    send.to = b_id;
    send.payload = p;
    if (auto w = co_await write_frame(a, send); !w) co_return w;
  }
  // B counts frames and does not compare them. The payload is moved into the echo as it came,
  // still in base64, so the echo costs no second encoding.
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    auto got = co_await read_frame(b);
    if (!got) co_return std::unexpected(got.error());
    wires::Frame echo;
    echo.t = std::string(wires::signal_frame_type::kSend);
    echo.to = a_id;
    echo.payload = std::move(got->payload);
    if (auto w = co_await write_frame(b, echo); !w) co_return w;
  }
  // The round ends when A has read as many frames as it sent, which puts the last echo's delivery
  // inside the measured time.
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    if (auto got = co_await read_frame(a); !got) co_return std::unexpected(got.error());
  }
  co_return Status{};
}

void BM_RelayedLineAgainstBareFrames(benchmark::State& state) {
  Hub hub;
  if (!hub.error.empty()) {
    state.SkipWithError(hub.error.c_str());
    return;
  }
  // Four separate identities, so the bare connections register beside the two clients and do not
  // take over their ids.
  HubDevice a, b, bare_a, bare_b;
  auto ca = hub.connect(a);
  auto cb = hub.connect(b);
  auto target = wires::signal_dial_target(hub.url());
  if (!ca || !cb || !target) {
    state.SkipWithError("the clients did not register");
    return;
  }
  auto sa = hub.run(bare_registered(*target, bare_a));
  auto sb = hub.run(bare_registered(*target, bare_b));
  if (!sa || !sb) {
    state.SkipWithError("the bare connections did not register");
    return;
  }
  // Each transport sends through its own client and names the other device as its peer.
  wires::RelayTransport ta(*ca, b.id), tb(*cb, a.id);
  const wires::ControlMessage line = largest_line();
  const auto t = wires::SignalTimings{};
  // Cut with the same default sizes as the relay's settings, so both sides carry the same chunks.
  // It is done once before the loop: a bare round pays for framing and the hub, not for cutting or
  // base64.
  auto chunks = wires::relay_line_chunks(*wires::encode_control_line(line), t.relay_chunk_bytes, t.relay_line_max_bytes);
  std::vector<std::string> payloads;
  for (const auto& c : *chunks) payloads.push_back(crypto::base64_encode(c));
  std::vector<double> line_rates, bare_rates;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    // A failure leaves the loop with break and not return, so the sockets and clients below are
    // still shut down.
    if (!hub.run(line_round(ta, tb, line))) {
      state.SkipWithError("the relayed line failed");
      break;
    }
    // Kept as rounds per second: a round of 20 ms is stored as 50.
    line_rates.push_back(1.0 / seconds_since(t0));
    const auto t1 = Clock::now();
    if (!hub.run(bare_round(**sa, **sb, bare_a.id, bare_b.id, payloads))) {
      state.SkipWithError("the bare frames failed");
      break;
    }
    bare_rates.push_back(1.0 / seconds_since(t1));
  }
  (*sa)->abort();
  (*sb)->abort();
  (*ca)->stop();
  (*cb)->stop();
  // The median keeps a single stalled round from moving the figure. Higher is better here: 40 line
  // rounds against 50 bare ones give 0.8, just on the aim.
  const double line_rate = bench::median_of(line_rates), bare_rate = bench::median_of(bare_rates);
  state.counters["chunks"] = static_cast<double>(payloads.size());
  state.counters["line_rounds_per_s"] = line_rate;
  state.counters["bare_rounds_per_s"] = bare_rate;
  state.counters["line_vs_bare"] = bare_rate > 0 ? line_rate / bare_rate : 0;
}
// Real time is needed because this thread only waits in run() while the runner and the server do
// the work; its own CPU time would show next to nothing.
BENCHMARK(BM_RelayedLineAgainstBareFrames)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RegistrationAgainstBareHandshake(benchmark::State& state) {
  Hub hub;
  if (!hub.error.empty()) {
    state.SkipWithError(hub.error.c_str());
    return;
  }
  auto target = wires::signal_dial_target(hub.url());
  if (!target) {
    state.SkipWithError(target.error().text.c_str());
    return;
  }
  // One device for all iterations, so key generation stays out of the times and the same id
  // registers anew each time.
  HubDevice d;
  std::vector<double> register_ms, handshake_ms;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto client = hub.connect(d);
    // Read before the result is checked and before stop(), so closing the client is not counted.
    const double reg = seconds_since(t0) * 1000;
    if (!client) {
      state.SkipWithError(client.error().text.c_str());
      break;
    }
    (*client)->stop();
    const auto t1 = Clock::now();
    // Only dials: no register frame follows, so the difference between the two times is what
    // registering adds.
    auto socket = hub.run(wires::SignalSocket::dial(hub.io.get_executor(), *target));
    const double bare = seconds_since(t1) * 1000;
    if (!socket) {
      state.SkipWithError(socket.error().text.c_str());
      break;
    }
    (*socket)->abort();
    // Stored only when both halves succeeded, so the two lists keep the same length.
    register_ms.push_back(reg);
    handshake_ms.push_back(bare);
  }
  const double reg = bench::median_of(register_ms), bare = bench::median_of(handshake_ms);
  state.counters["registration_ms"] = reg;
  state.counters["bare_handshake_ms"] = bare;
  // A ratio of times, so lower is better, the reverse of the line's figure: 13 ms against 10 ms
  // gives 1.3, the most the aim allows.
  state.counters["registration_vs_handshake"] = bare > 0 ? reg / bare : 0;
}
BENCHMARK(BM_RegistrationAgainstBareHandshake)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace qv::bench_signal_relay
