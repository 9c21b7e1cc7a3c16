// The nearby world end to end: list_unified_devices with 100 rows through the
// shell's dispatcher (its p50 against the same list written straight from the
// registry, in the same run), and, where network namespaces can be made (as
// root), how long after an advert a scanner on another host reports the
// device appeared, and after the last advert that it is lost (against the
// advert interval and the stale window); and control lines per second
// through a two-wire control mirror at each end against the bare LAN line.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/services/discovery/nearby_advert.h"
#include "core/services/discovery/nearby_scan.h"
#include "core/session/core_session.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "desktop/commands/desktop_shell.h"
#include "desktop/events/device_list_events.h"
#include "desktop/state/core_state.h"
#include "core/services/nearby/mirror/control_mirror.h"
#include "testing/nearby_datagrams.h"
#include "testing/netns_pair.h"
#include "testing/tcp_line_transport.h"
#include "bench/median.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace qv::bench_nearby {

using Clock = std::chrono::steady_clock;

double micros_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}


class NoWindows final : public desktop::AppHandle {
 public:
  bool has_window(std::string_view) override { return false; }
  void request_window(std::string_view, desktop::WindowRequest) override {}
  Status deliver_to_views(std::string_view, std::string_view) override { return {}; }
  Status deliver_in_process(std::string_view, std::string_view) override { return {}; }
};

discovery::NearbyDevice listed_device(int n) {
  std::string s = std::to_string(n);
  discovery::NearbyDevice d;
  d.device_id = std::string(64 - s.size(), 'c') + s;
  d.display_name = "Desk " + s;
  d.device_type = "desktop";
  d.advertised_tls_cert_fp = std::string(64, 'f');
  d.control_addr = "10.77.0." + std::to_string(n % 250 + 2) + ":53318";
  d.identity_token = std::string(16 - s.size(), '0') + s;  // one token per device: rows with one token merge
  d.os = "linux";
  return d;
}

// One shell with an open core whose registry holds 100 LAN rows.
struct ListedShell {
  std::filesystem::path home;
  std::unique_ptr<desktop::DesktopShell> shell;
  std::shared_ptr<session::CoreSession> core;
  std::shared_ptr<nearby::NearbyRouting> routing;

  ListedShell() {
    home = std::filesystem::path(QV_BENCH_TMP) / ("nearby-list-" + std::to_string(getpid()));
    std::filesystem::remove_all(home);
    std::filesystem::create_directories(home);
    desktop::ShellOptions options;
    options.env = desktop::DataFolderEnv{home.string(), std::nullopt, std::nullopt};
    shell = std::make_unique<desktop::DesktopShell>(std::make_shared<NoWindows>(), options);
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    auto r = std::make_shared<desktop::Resolver>("new_core", [&](bool, std::string) {
      std::lock_guard lock(m);
      done = true;
      cv.notify_one();
    });
    desktop::dispatch_command(*shell, desktop::InvokeMessage{"new_core", "", r});
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
    core = desktop::session_handle(shell->state());
    if (!core) return;
    auto made = nearby::session_nearby_routing(*core);
    if (made) routing = *made;
  }
  ~ListedShell() {
    routing.reset();
    core.reset();
    shell.reset();
    std::filesystem::remove_all(home);
  }
  // Fresh adverts for all 100 rows (rows age out of the list otherwise).
  void refresh() {
    for (int i = 0; i < 100; ++i) routing->registry().upsert_lan_advert(listed_device(i));
  }
};

void BM_ListUnifiedDevices100ThroughDispatcher(benchmark::State& state) {
  ListedShell s;
  if (!s.routing) {
    state.SkipWithError("no core or routing");
    return;
  }
  s.refresh();
  std::vector<double> dispatched, direct;
  std::size_t n = 0, answer_bytes = 0;
  for (auto _ : state) {
    if (++n % 1024 == 0) s.refresh();
    std::string answer;
    auto r = std::make_shared<desktop::Resolver>("list_unified_devices",
                                                 [&](bool, std::string json) { answer = std::move(json); });
    const auto t0 = Clock::now();
    desktop::dispatch_command(*s.shell, desktop::InvokeMessage{"list_unified_devices", "", r});
    const double us = micros_since(t0);
    state.SetIterationTime(us / 1e6);
    dispatched.push_back(us);
    answer_bytes = answer.size();
    benchmark::DoNotOptimize(answer.data());
    // The reference: the same list written straight from the registry.
    const auto t1 = Clock::now();
    std::string alone = desktop::unified_rows_json(s.routing->registry().snapshot(), &s.core->peer_compat());
    direct.push_back(micros_since(t1));
    benchmark::DoNotOptimize(alone.data());
  }
  const double p50 = qv::bench::median_of(dispatched), ref = qv::bench::median_of(direct);
  state.counters["p50_us"] = p50;
  state.counters["ref_p50_us"] = ref;
  state.counters["p50_over_ref"] = ref > 0 ? p50 / ref : 0;
  state.counters["answer_bytes"] = static_cast<double>(answer_bytes);
}
BENCHMARK(BM_ListUnifiedDevices100ThroughDispatcher)->UseManualTime()->Unit(benchmark::kMicrosecond);

// --- two hosts ------------------------------------------------------------------

struct SeenTimes : discovery::NearbyDiscoveryListener {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Clock::time_point> appeared, lost;
  void on_device_appeared(const discovery::NearbyDevice&) override {
    std::lock_guard lock(m);
    if (!appeared) appeared = Clock::now();
    cv.notify_all();
  }
  void on_device_lost(const std::string&) override {
    std::lock_guard lock(m);
    if (!lost) lost = Clock::now();
    cv.notify_all();
  }
  void on_discovery_stopped(const QvError&) override {}
  bool wait(std::optional<Clock::time_point> SeenTimes::*which, std::chrono::seconds limit) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return (this->*which).has_value(); });
  }
};

std::shared_ptr<nearby::NearbyRouting> netns_bench_routing(const std::shared_ptr<discovery::RegistryPorts>& ports,
                                                           char id) {
  auto reg = std::make_shared<discovery::UnifiedRegistry>(*ports, system_clock());
  nearby::NearbyRoutingConfig c;
  c.identity.device_id = std::string(64, id);
  c.identity.display_name = "Bench";
  c.identity.tls_fingerprint = std::string(64, static_cast<char>(id + 1));
  // The registry's ports live as long as the routing.
  std::shared_ptr<discovery::UnifiedRegistry> held(reg.get(), [reg, ports](discovery::UnifiedRegistry*) {});
  return nearby::NearbyRouting::create(std::move(held), c);
}

// Runs `fn` on a thread inside `host`'s namespace; sockets and threads it
// opens stay there.
template <class F>
void in_host(const qv::testing::NetnsHost& host, F&& fn) {
  std::thread([&] {
    qv::testing::NetnsThreadScope scope(host);
    if (scope.ok()) fn();
  }).join();
}

void BM_NearbyAppearAndLostBetweenHosts(benchmark::State& state) {
  auto pair = qv::testing::NetnsPair::create();
  if (!pair) {
    state.SkipWithError(("no network namespaces: " + pair.error()).c_str());
    return;
  }
  std::vector<double> appear_ms, lost_ms;
  for (auto _ : state) {
    auto ports = std::make_shared<discovery::RegistryPorts>();
    std::shared_ptr<nearby::NearbyRouting> a, b;
    auto seen = std::make_shared<SeenTimes>();
    std::string error;
    std::unique_ptr<qv::testing::NearbyGroupCapture> capture = qv::testing::NearbyGroupCapture::start((*pair)->b(), error);
    if (!capture) {
      state.SkipWithError(error.c_str());
      return;
    }
    in_host((*pair)->b(), [&] {
      b = netns_bench_routing(ports, 'b');
      b->set_shell_nearby_listener(seen);
      (void)b->start_nearby_discovery();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // B's socket joins the group
    Clock::time_point shown;
    in_host((*pair)->a(), [&] {
      a = netns_bench_routing(ports, 'a');
      shown = Clock::now();
      (void)a->nearby_visibility_advert(true, 0);
    });
    if (!seen->wait(&SeenTimes::appeared, std::chrono::seconds(60))) {
      state.SkipWithError("B never saw A");
      return;
    }
    appear_ms.push_back(std::chrono::duration<double, std::milli>(*seen->appeared - shown).count());
    std::this_thread::sleep_for(std::chrono::seconds(3));  // a few adverts
    (void)a->nearby_visibility_advert(false, 0);
    if (!seen->wait(&SeenTimes::lost, std::chrono::seconds(90))) {
      state.SkipWithError("B never lost A");
      return;
    }
    const auto heard = capture->heard_with(std::string(64, 'a'));
    if (!heard.empty()) {
      const double last_ms = static_cast<double>(heard.back().at_ms);
      const double lost_at = std::chrono::duration<double, std::milli>(seen->lost->time_since_epoch()).count();
      lost_ms.push_back(lost_at - last_ms);
    }
    a->shutdown();
    b->shutdown();
  }
  const double appear = qv::bench::median_of(appear_ms), lost = qv::bench::median_of(lost_ms);
  state.counters["appear_ms"] = appear;
  state.counters["appear_over_interval"] = appear / static_cast<double>(discovery::kNearbyAdvertIntervalMs);
  state.counters["lost_after_last_ms"] = lost;
  state.counters["lost_over_window"] = lost / static_cast<double>(discovery::kNearbyStaleWindowMs);
}
BENCHMARK(BM_NearbyAppearAndLostBetweenHosts)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Seconds to move `n` progress lines from `tx` to `rx` on one io_context.
double lines_seconds(boost::asio::io_context& io, ports::ControlTransport& tx, ports::ControlTransport& rx, int n) {
  bool ok = true;
  int got = 0;
  int finished = 0;  // a mirror keeps receives on its standby wires pending, so the context never runs dry
  const auto t0 = Clock::now();
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < n && ok; ++i) {
          wires::ControlMessage m = wires::Progress{std::string(32, 'a'), std::string(64, 'b'), 1u << 22,
                                                    (1u << 22) + 40, static_cast<std::uint64_t>(i)};
          ok = (co_await tx.send(std::move(m))).has_value();
        }
        ++finished;
      },
      boost::asio::detached);
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        while (got < n && ok) {
          ok = (co_await rx.recv()).has_value();
          ++got;
        }
        ++finished;
      },
      boost::asio::detached);
  io.restart();
  while (finished < 2 && io.run_one()) {
  }
  return ok ? std::chrono::duration<double>(Clock::now() - t0).count() : 0;
}

// Each end's mirror holds the LAN line (active) and a standby LAN line of
// the relay's kind, so every send races its silence limit and every receive
// its deadline, as in a session with a standby wire. The bare line and the
// mirror take turns, round after round, and each is quoted by its fastest
// round: on a loaded machine a round is slowed by what else runs, never
// sped up, so the fastest rounds of the two are the ones that compare.
void BM_MirrorLinesTwoWiresAgainstTheBareLine(benchmark::State& state) {
  constexpr int kLines = 10'000;
  constexpr int kRounds = 8;
  boost::asio::io_context io;
  boost::system::error_code ec;
  auto [a, b] = testing::loopback_socket_pair(io, ec);
  auto [c, d] = testing::loopback_socket_pair(io, ec);
  if (ec) {
    state.SkipWithError("no loopback sockets");
    return;
  }
  auto la = std::make_shared<testing::TcpLineTransport>(std::move(a));
  auto lb = std::make_shared<testing::TcpLineTransport>(std::move(b));
  auto sc = std::make_shared<testing::TcpLineTransport>(std::move(c));
  auto sd = std::make_shared<testing::TcpLineTransport>(std::move(d));
  nearby::ControlMirror tx(la, nearby::WireKind::Lan);
  tx.admit(nearby::WireKind::ServerSignal, sc);
  nearby::ControlMirror rx(lb, nearby::WireKind::Lan);
  rx.admit(nearby::WireKind::ServerSignal, sd);
  double bare = 0, mirrored = 0;
  for (auto _ : state) {
    double round_mirror = 0;
    for (int i = 0; i < kRounds; ++i) {
      const double r = lines_seconds(io, *la, *lb, kLines);
      const double m = lines_seconds(io, tx, rx, kLines);
      if (r <= 0 || m <= 0) {
        state.SkipWithError("a line failed");
        return;
      }
      bare = bare > 0 ? std::min(bare, r) : r;
      mirrored = mirrored > 0 ? std::min(mirrored, m) : m;
      round_mirror += m;
    }
    state.SetIterationTime(round_mirror / kRounds);
  }
  state.counters["bare_lines_per_s"] = kLines / bare;
  state.counters["mirror_lines_per_s"] = kLines / mirrored;
  state.counters["mirror_over_bare"] = bare / mirrored;  // aim >= 0.8
}
BENCHMARK(BM_MirrorLinesTwoWiresAgainstTheBareLine)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace qv::bench_nearby
