// The send ladder to an own device against the road it stands beside (the
// certificate handshake to a given control address), each measured in the
// same run between two core sessions of one account on loopback:
//   - from the start of the open to the first byte reaching the receiver's
//     data port (a TCP relay in front of it sees the byte);
//   - the key exchange (dial, hello, ack, keys) against the certificate
//     handshake (dial, hello, ack, probe);
//   - 1 GiB sent over each;
//   - sealed session lines against plain ones, per second.
// The counters carry each pair and its ratio. Each runs twice: on loopback,
// and across a veth pair between two network namespaces the bench makes
// itself (the receiver in one, the sender in the other); without namespaces
// the veth runs say why and are skipped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/domain/crypto/random.h"
#include "core/domain/crypto/sha256.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/services/nearby/kex/kex_initiator.h"
#include "core/services/nearby/kex/kex_rung.h"
#include "core/services/nearby/send/own_device_send.h"
#include "core/services/sessions/core_road/core_receiver.h"
#include "core/services/sessions/core_road/core_send_road.h"
#include "core/services/sessions/sender/sender_handshake.h"
#include "core/session/core_session.h"
#include "core/session/download_dir.h"
#include "core/session/nearby_host/same_account_route.h"
#include "core/transports/lan/control_net.h"
#include "testing/account_install.h"
#include "testing/tcp_line_transport.h"
#include "testing/fake_host_key_store.h"
#include "testing/netns_pair.h"
#include "testing/null_receive_listener.h"
#include "core/services/sessions/session_types/null_send_listener.h"
#include "testing/run_awaitable.h"
#include "testing/tcp_relay.h"
#include "testing/temp_dir.h"
#include "bench/median.h"

namespace detail_send_ladder_bench {

using namespace qv;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

// Two cores of one account, the second receiving on loopback, or across a
// veth pair: beta and its receiver in one namespace, alpha and the calling
// thread in the other for the pair's life.
struct Pair {
  std::unique_ptr<qv::testing::NetnsPair> ns;
  std::optional<qv::testing::NetnsThreadScope> in_a;
  qv::testing::ScopedHostKeyStore keyring{std::make_shared<qv::testing::FakeHostKeyStore>()};
  qv::testing::TempDir tmp;
  std::shared_ptr<session::CoreSession> alpha, beta;
  std::unique_ptr<sessions::CoreReceiver> rx;
  boost::asio::ip::address_v4 beta_ip = boost::asio::ip::address_v4::loopback();
  std::string error = "two cores did not start";
  bool ok = false;

  std::shared_ptr<session::CoreSession> open(const std::string& name) {
    session::CoreSessionOptions o;
    o.scratch_parent = tmp.path() / "scratch";
    auto core = session::open_core_session(tmp.path() / name, o);
    return core ? *core : nullptr;
  }
  static bool introduce(session::CoreSession& to, session::CoreSession& whom) {
    auto cert = whom.identity().current_self_cert();
    if (!cert || !to.roster()) return false;
    auto added = to.roster()->add_cert(*cert, 1, 1'700'000'000'000);
    return added && *added;
  }
  explicit Pair(bool veth = false) {
    if (veth) {
      auto made = qv::testing::NetnsPair::create();
      if (!made) {
        error = "no network namespaces here: " + made.error();
        return;
      }
      ns = std::move(*made);
      beta_ip = boost::asio::ip::make_address_v4(ns->b().ipv4);
    }
    crypto::ByteArray<32> seed;
    seed.fill(0x41);
    alpha = open("alpha");
    beta = open("beta");
    if (!alpha || !beta) return;
    if (!qv::testing::install_test_account(alpha->identity_context(), seed, "alpha")) return;
    if (!qv::testing::enroll_test_device(alpha->identity_context(), beta->identity_context(), "beta")) return;
    alpha.reset();
    beta.reset();
    {
      // Sessions and sockets stay in the namespace their threads began in.
      std::optional<qv::testing::NetnsThreadScope> in_b;
      if (ns) in_b.emplace(ns->b());
      if (in_b && !in_b->ok()) return;
      beta = open("beta");
      if (!beta || !session::session_set_download_dir(*beta, tmp.path() / "downloads")) return;
      sessions::ReceiverOptions o;
      o.bind_ip = beta_ip.to_string();
      o.data_port = 0;
      o.control_port = 0;
      auto r = sessions::start_receiver(*beta, std::make_shared<qv::testing::NullReceiveListener>(), o);
      if (!r) return;
      rx = std::move(*r);
    }
    if (ns) in_a.emplace(ns->a());
    if (in_a && !in_a->ok()) return;
    alpha = open("alpha");
    if (!alpha || !introduce(*alpha, *beta) || !introduce(*beta, *alpha)) return;
    ok = true;
  }
  std::string beta_id() const { return beta->identity().current_device_id()->text(); }
  std::uint16_t control_port() const { return rx->control_addr()->port; }
  std::uint16_t data_port() const { return rx->data_addr()->port; }

  fs::path file(const std::string& name, std::uint64_t size) {
    const fs::path p = tmp.path() / "out" / name;
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = char((i * 131 + 17) & 0xff);
    for (std::uint64_t done = 0; done < size;) {
      const std::uint64_t n = std::min<std::uint64_t>(chunk.size(), size - done);
      out.write(chunk.data(), static_cast<std::streamsize>(n));
      done += n;
    }
    return p;
  }
};


// The ladder's host on alpha: beta's control line where the LAN rung looks,
// its data plane at `data_port`.
std::shared_ptr<nearby::CoreNearbyHost> ladder_host(Pair& p, std::uint16_t data_port) {
  nearby::CoreNearbyHostOptions o;
  o.peer_data_port = data_port;
  auto host = std::make_shared<nearby::CoreNearbyHost>(p.alpha, o);
  host->pairing_peers().note_pairing_peer_address(p.beta_id(), ports::SocketEndpoint(p.beta_ip, p.control_port()));
  return host;
}

Result<sessions::SendSessionHandle> open_ladder(Pair& p, std::uint16_t data_port,
                                                const std::vector<sessions::SendFile>& files) {
  nearby::OwnDeviceSend send;
  send.peer = p.beta_id();
  send.files = files;
  send.listener = std::make_shared<qv::sessions::NullSendListener>();
  return nearby::run_nearby_send_ladder(ladder_host(p, data_port), std::move(send));
}

Result<sessions::SendSessionHandle> open_road(Pair& p, std::uint16_t data_port) {
  sessions::LanSendTarget t;
  t.control_addr = ports::SocketEndpoint(p.beta_ip, p.control_port());
  t.expected_device_id = p.beta_id();
  t.data_port = data_port;
  return sessions::open_lan_send_session(*p.alpha, t, std::make_shared<qv::sessions::NullSendListener>());
}

// Start of the open to the first byte at the receiver's data port.
void BM_LadderFirstDataByte(benchmark::State& state, bool veth) {
  Pair p(veth);
  if (!p.ok) return state.SkipWithError(p.error.c_str());
  auto files = sessions::describe_send_files({p.file("one.bin", 1)});
  if (!files) return state.SkipWithError("describe failed");
  std::vector<double> ladder, road;
  for (auto _ : state) {
    for (int run = 0; run < 5; ++run) {
      for (const bool over_ladder : {true, false}) {
        // The relay stands where the receiver is, in front of its data port.
        std::optional<qv::testing::NetnsThreadScope> in_b;
        if (p.ns) in_b.emplace(p.ns->b());
        const std::string at = p.beta_ip.to_string();
        auto relay = qv::testing::TcpRelay::start({at, p.data_port()}, at);
        in_b.reset();
        if (!relay) return state.SkipWithError("relay");
        const auto start = Steady::now();
        auto handle = over_ladder ? open_ladder(p, (*relay)->port(), *files) : open_road(p, (*relay)->port());
        if (!handle) return state.SkipWithError(handle.error().text.c_str());
        auto sent = sessions::start_core_transfer(*p.alpha, *handle, sessions::CoreTransferRequest{*files});
        if (!sent) return state.SkipWithError(sent.error().text.c_str());
        const auto first = (*relay)->first_client_byte_at();
        if (!first) return state.SkipWithError("no data byte reached the receiver");
        (over_ladder ? ladder : road).push_back(std::chrono::duration<double, std::milli>(*first - start).count());
        fs::remove(p.tmp.path() / "downloads" / "one.bin");
      }
    }
  }
  state.counters["ladder_ms"] = qv::bench::median_of(ladder);
  state.counters["road_ms"] = qv::bench::median_of(road);
  state.counters["ratio"] = qv::bench::median_of(ladder) / qv::bench::median_of(road);
}
BENCHMARK_CAPTURE(BM_LadderFirstDataByte, loopback, false)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LadderFirstDataByte, veth, true)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The key exchange on a fresh LAN control line against the certificate
// handshake on one, both to beta's receiver.
void BM_KexAgainstCertHandshake(benchmark::State& state, bool veth) {
  Pair p(veth);
  if (!p.ok) return state.SkipWithError(p.error.c_str());
  auto host = ladder_host(p, p.data_port());
  auto creds = host->local_kex_credentials();
  auto material = identity::keystore_identity_material(p.alpha->keystore());
  auto id = p.alpha->identity().get();
  if (!creds || !material || !id) return state.SkipWithError("credentials");
  auto shared_creds = std::make_shared<const nearby::KexCredentials>(std::move(*creds));
  const ports::SocketEndpoint control(p.beta_ip, p.control_port());
  std::vector<double> kex, handshake;
  for (auto _ : state) {
    for (int run = 0; run < 20; ++run) {
      {
        const auto start = Steady::now();
        auto out = p.alpha->runtime()->block_on([&]() -> boost::asio::awaitable<Result<nearby::KexOutcome>> {
          auto line = co_await host->dial_lan_control(control);
          if (!line) co_return std::unexpected(line.error());
          nearby::KexInitiatorRequest r;
          r.wire = *line;
          r.credentials = shared_creds;
          r.session_id = crypto::random_array<16>();
          co_return co_await nearby::run_same_account_kex_initiator(std::move(r));
        }());
        if (!out) return state.SkipWithError(out.error().text.c_str());
        kex.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
      }
      {
        sessions::CertHandshakeRequest req;
        req.own_cert = id->self_cert;
        req.own_signing_key = crypto::SecretBytes::copy_of(material->device_secret.view());
        req.own_device_key = material->device_public;
        req.own_tls_fingerprint = crypto::hex_lower(crypto::sha256_digest(material->tls_cert_der));
        req.expected_account_key = id->account_public;
        req.peer_control_addr = control;
        req.peer_data_addr = ports::SocketEndpoint(p.beta_ip, p.data_port());
        struct Dialer final : sessions::ControlDialer {
          boost::asio::awaitable<Result<std::shared_ptr<ports::ControlTransport>>> dial(ports::SocketEndpoint a) override {
            auto line = co_await lan::LanControlDialer{}.dial_control_transport(a);
            if (!line) co_return std::unexpected(line.error());
            co_return std::shared_ptr<ports::ControlTransport>(std::move(*line));
          }
        };
        struct NoData final : sessions::DataConnector {
          Result<std::shared_ptr<ports::DataPath>> connect(std::string, std::string) override {
            return std::shared_ptr<ports::DataPath>();
          }
        };
        req.dialer = std::make_shared<Dialer>();
        req.connector = std::make_shared<NoData>();
        const auto start = Steady::now();
        auto out = p.alpha->runtime()->block_on(sessions::sender_handshake(std::move(req)));
        if (!out) return state.SkipWithError(out.error().text.c_str());
        handshake.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
      }
    }
  }
  state.counters["kex_ms"] = qv::bench::median_of(kex);
  state.counters["handshake_ms"] = qv::bench::median_of(handshake);
  state.counters["ratio"] = qv::bench::median_of(kex) / qv::bench::median_of(handshake);
}
BENCHMARK_CAPTURE(BM_KexAgainstCertHandshake, loopback, false)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_KexAgainstCertHandshake, veth, true)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1 GiB over the ladder's session against the same over the direct road.
void BM_LadderOneGiB(benchmark::State& state, bool veth) {
  Pair p(veth);
  if (!p.ok) return state.SkipWithError(p.error.c_str());
  const fs::path big = p.file("big.bin", std::uint64_t{1} << 30);
  auto files = sessions::describe_send_files({big});
  if (!files) return state.SkipWithError("describe failed");
  double ladder_mbs = 0, road_mbs = 0;
  for (auto _ : state) {
    for (const bool over_ladder : {false, true}) {
      auto handle = over_ladder ? open_ladder(p, p.data_port(), *files) : open_road(p, p.data_port());
      if (!handle) return state.SkipWithError(handle.error().text.c_str());
      const auto start = Steady::now();
      auto sent = sessions::start_core_transfer(*p.alpha, *handle, sessions::CoreTransferRequest{*files});
      if (!sent) return state.SkipWithError(sent.error().text.c_str());
      const double secs = std::chrono::duration<double>(Steady::now() - start).count();
      (over_ladder ? ladder_mbs : road_mbs) = 1024.0 / secs;
      fs::remove(p.tmp.path() / "downloads" / "big.bin");
    }
  }
  state.counters["ladder_MBps"] = ladder_mbs;
  state.counters["road_MBps"] = road_mbs;
  state.counters["ratio"] = ladder_mbs / road_mbs;
}
BENCHMARK_CAPTURE(BM_LadderOneGiB, loopback, false)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_LadderOneGiB, veth, true)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// One 200-byte session line written and read over a LAN control
// line, sealed on the session's rung against the same line plain.
void BM_SealedLinesAgainstPlain(benchmark::State& state, bool veth) {
  // Across the veth the line's far end is in the other namespace.
  std::unique_ptr<qv::testing::NetnsPair> ns;
  std::optional<qv::testing::NetnsThreadScope> in_a;
  auto far_ip = boost::asio::ip::address_v4::loopback();
  if (veth) {
    auto made = qv::testing::NetnsPair::create();
    if (!made) return state.SkipWithError(("no network namespaces here: " + made.error()).c_str());
    ns = std::move(*made);
    far_ip = boost::asio::ip::make_address_v4(ns->b().ipv4);
    in_a.emplace(ns->a());
    if (!in_a->ok()) return state.SkipWithError(in_a->error().c_str());
  }
  const auto key = crypto::random_secret(32);
  const auto a = crypto::random_array<32>();
  const auto b = crypto::random_array<32>();
  const sessions::SessionId sid = crypto::random_array<16>();
  const wires::ControlMessage line = wires::Candidates{
      std::string(32, 'a'), {wires::Candidate{"lan-host", std::string(150, '1')}}, std::nullopt};
  boost::asio::io_context io;
  // Two TCP control lines of the same kind; what a plain line costs on the
  // wire (its text written and parsed) is the reference.
  struct Ends {
    std::shared_ptr<ports::ControlTransport> tx, rx;
  };
  const auto connect = [&](bool sealed) -> Ends {
    std::optional<qv::testing::NetnsThreadScope> in_b;
    if (ns) in_b.emplace(ns->b());
    boost::asio::ip::tcp::acceptor acceptor(io, {far_ip, 0});
    in_b.reset();
    boost::asio::ip::tcp::socket client(io), server(io);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    auto out_line = std::make_shared<qv::testing::TcpLineTransport>(std::move(client));
    auto in_line = std::make_shared<qv::testing::TcpLineTransport>(std::move(server));
    if (!sealed) return {out_line, in_line};
    return {*nearby::new_kex_rung(out_line, key.key(), a, b, sid), *nearby::new_kex_rung(in_line, key.key(), b, a, sid)};
  };
  const Ends plain_ends = connect(false), sealed_ends = connect(true);
  // The two take turns in short rounds, so a busy machine weighs on both alike.
  const auto round = [&](const Ends& e, int lines) {
    const auto start = Steady::now();
    qv::testing::run_awaitable(io, [&]() -> boost::asio::awaitable<bool> {
      for (int i = 0; i < lines; ++i) {
        wires::ControlMessage m = line;
        (void)co_await e.tx->send(std::move(m));
        (void)co_await e.rx->recv();
      }
      co_return true;
    }());
    return std::chrono::duration<double>(Steady::now() - start).count();
  };
  constexpr int kRounds = 40, kLinesPerRound = 500;
  double sealed = 0, plain = 0;
  for (auto _ : state) {
    double plain_s = 0, sealed_s = 0;
    for (int r = 0; r < kRounds; ++r) {
      plain_s += round(plain_ends, kLinesPerRound);
      sealed_s += round(sealed_ends, kLinesPerRound);
    }
    plain = kRounds * kLinesPerRound / plain_s;
    sealed = kRounds * kLinesPerRound / sealed_s;
  }
  state.counters["sealed_per_s"] = sealed;
  state.counters["plain_per_s"] = plain;
  state.counters["ratio"] = sealed / plain;
}
BENCHMARK_CAPTURE(BM_SealedLinesAgainstPlain, loopback, false)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SealedLinesAgainstPlain, veth, true)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace detail_send_ladder_bench
