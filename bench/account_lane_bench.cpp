// The account lane's receive path and the journal's state object, each
// against its honest reference in the same run:
// - a foreign datagram (another program's, on the discovery port) through the
//   discovery socket and the advert intake, against a bare recvfrom of the
//   same datagram on a plain socket (target at most 1.2 times);
// - the journal state object while another thread works under the locks it
//   reads, against the same object with nobody else holding them (target at
//   most 1.5 times).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <benchmark/benchmark.h>

#include "core/domain/named_mutex.h"
#include "core/services/discovery/account_lane/advert_intake.h"
#include "core/session/journal_state/journal_state.h"
#include "core/wires/lan_discovery/discovery_socket.h"

namespace {

constexpr std::string_view kForeign = R"({"alias":"printer","port":631,"protocol":"ipp"})";

// A UDP socket on 127.0.0.1 at a kernel-chosen port, and a sender aimed at it.
struct LoopbackPair {
  int rx = -1;
  int tx = -1;
  sockaddr_in to{};
  explicit LoopbackPair(int bound_rx = -1) {
    tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bound_rx < 0) {
      rx = ::socket(AF_INET, SOCK_DGRAM, 0);
      ::bind(rx, reinterpret_cast<sockaddr*>(&to), sizeof to);
      socklen_t len = sizeof to;
      ::getsockname(rx, reinterpret_cast<sockaddr*>(&to), &len);
    }
  }
  ~LoopbackPair() {
    if (rx >= 0) ::close(rx);
    if (tx >= 0) ::close(tx);
  }
  void send() const {
    ::sendto(tx, kForeign.data(), kForeign.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
};

void BM_ForeignDatagramBareRecvfrom(benchmark::State& state) {
  LoopbackPair p;
  char buf[65536];
  for (auto _ : state) {
    p.send();
    sockaddr_in from{};
    socklen_t len = sizeof from;
    benchmark::DoNotOptimize(::recvfrom(p.rx, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len));
  }
}
BENCHMARK(BM_ForeignDatagramBareRecvfrom);

void BM_ForeignDatagramThroughIntake(benchmark::State& state) {
  // The discovery socket binds its own port; the sender aims there.
  LoopbackPair p(0);
  int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ::bind(probe, reinterpret_cast<sockaddr*>(&any), sizeof any);
  socklen_t len = sizeof any;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&any), &len);
  const std::uint16_t port = ntohs(any.sin_port);
  ::close(probe);
  auto socket = qv::lan::lan_discovery_socket(port, [] { return std::optional<qv::lan::Ipv4Bytes>(); }, true);
  if (!socket) {
    state.SkipWithError("discovery socket");
    return;
  }
  p.to.sin_port = htons(port);
  qv::discovery::AdvertIntake intake({std::string(64, 'a'), std::string(64, 'b'), {}});
  qv::discovery::AdvertReplaySet replay;
  for (auto _ : state) {
    p.send();
    auto got = (*socket)->recv(1'000);
    if (!got || !got->has_value()) {
      state.SkipWithError("no datagram");
      return;
    }
    const auto& d = **got;
    const std::string_view text(reinterpret_cast<const char*>(d.bytes.data()), d.bytes.size());
    benchmark::DoNotOptimize(intake.take(text, d.source.ip, 1'700'000'000'000, 1'000, replay));
  }
}
BENCHMARK(BM_ForeignDatagramThroughIntake);

// Four registries as the session's sources read them: by try-lock.
struct SnapshotSources {
  qv::NamedMutex<std::vector<std::string>> sends{"send registry lock", std::vector<std::string>{"s1", "s2"}};
  qv::NamedMutex<std::uint64_t> recv{"receivers lock", 1};
  qv::NamedMutex<std::uint64_t> neg{"guidance registry lock", 2};
  qv::NamedMutex<bool> quick{"quick share lock", false};
  qv::session::JournalStateSources sources() {
    using namespace qv::session;
    JournalStateSources s;
    s.foreground = [] { return Reading<bool>(true); };
    s.pw_link = [] { return std::string("-"); };
    s.lan = [] { return false; };
    s.sends = [this]() -> Reading<std::vector<std::string>> {
      auto v = sends.try_with([](const auto& x) { return x; });
      if (!v) return Busy{};
      return *v;
    };
    s.recv = [this]() -> Reading<std::uint64_t> {
      auto v = recv.try_with([](auto x) { return x; });
      if (!v) return Busy{};
      return *v;
    };
    s.neg = [this]() -> Reading<std::uint64_t> {
      auto v = neg.try_with([](auto x) { return x; });
      if (!v) return Busy{};
      return *v;
    };
    s.quick = [this]() -> Reading<bool> {
      auto v = quick.try_with([](auto x) { return x; });
      if (!v) return Busy{};
      return *v;
    };
    s.ring = [] { return std::size_t{40}; };
    return s;
  }
};

// Contended: another thread works under the registries' locks the way their
// owners do, holding each for a short operation in turn, so most snapshots
// find some of them taken.
void journal_snapshot_bench(benchmark::State& state, bool contended) {
  SnapshotSources src;
  const auto sources = src.sources();
  std::atomic<bool> stop{false};
  std::thread owner;
  if (contended) {
    owner = std::thread([&] {
      auto hold = [&](auto& lock) {
        lock.with([&](auto&) {
          const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
          while (std::chrono::steady_clock::now() < until) {
          }
        });
      };
      while (!stop.load(std::memory_order_relaxed)) {
        hold(src.sends);
        hold(src.recv);
        hold(src.neg);
        hold(src.quick);
      }
    });
  }
  for (auto _ : state) benchmark::DoNotOptimize(qv::session::journal_state_snapshot(sources));
  stop = true;
  if (owner.joinable()) owner.join();
}

void BM_JournalSnapshotUncontended(benchmark::State& state) { journal_snapshot_bench(state, false); }
void BM_JournalSnapshotContended(benchmark::State& state) { journal_snapshot_bench(state, true); }
BENCHMARK(BM_JournalSnapshotUncontended);
BENCHMARK(BM_JournalSnapshotContended);

}  // namespace
