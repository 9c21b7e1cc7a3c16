// The nearby world end to end: list_unified_devices with 100 rows through the
// shell's dispatcher (its p50 against the same list written straight from the
// registry, in the same run), and, where network namespaces can be made (as
// root), how long after an advert a scanner on another host reports the
// device appeared, and after the last advert that it is lost (against the
// advert interval and the stale window); and control lines per second
// through a two-wire control mirror at each end against the bare LAN line;
// and the in-session road: a BLE-anchored send whose LAN path is cut
// mid-file and resumes on another LAN path.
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
#include "core/services/sessions/core_road/core_send_road.h"
#include "core/session/download_dir.h"
#include "core/session/nearby_host/in_session_road_internal.h"
#include "core/session/nearby_host/sibling_link_test_support_internal.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace qv::bench_nearby {

using Clock = std::chrono::steady_clock;

double micros_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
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
  const double p50 = median_of(dispatched), ref = median_of(direct);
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
  const double appear = median_of(appear_ms), lost = median_of(lost_ms);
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

// The in-session road, as in its test: two devices of one account on the
// simulated medium, the send anchored on their authenticated BLE link, the
// receiver reachable over three LAN paths of relays (A, B, C) and offering
// one at a time. The harness's stepped clock is moved on at the rate of
// real time, so the road's bounds (the test's short ones) are real waits.
//   - clean: a 256 MiB file (4 MiB blocks) over A;
//   - switch: the same size, A reset at half; B becomes known to the sender
//     when the receiver reports the file held. From the cut to the
//     receiver's next committed byte, split into detection (cut to the
//     sender's path dropped), control over BLE (to the receiver's "paused"),
//     LAN path admitted (to the watcher's probe reaching B) and data resumed
//     (to the next committed byte). The switch's own cost is that gap less
//     the watcher's wait (from B becoming known to its probe reaching B);
//     the hold waits for nothing once the watcher wakes it;
//   - fresh: a new ladder send offering C, from the ladder's start to its
//     first data byte on C, the reference of the switch's own cost; and to
//     its first committed byte, the reference with the same end as the
//     switch's gap.
// Bytes re-sent: what A and B carried in the switch run less what A carried
// in the clean run. Throughput after the switch: from the first commit on B
// to the file's end, against the clean run from its first commit, and
// against the clean run over the same bytes (from the offset B resumed at).
namespace in_session {

using nearby::in_session_road::RelayedPath;
using nearby::in_session_road::RoadEvents;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kFile = std::uint64_t{256} << 20;
constexpr std::uint32_t kBlock = 4u << 20;

double ms(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); }

class SendTimes final : public sessions::SendListener {
 public:
  void on_progress(sessions::TransferProgress) override {}
  void on_path_dropped(std::string, std::string) override { mark(dropped_); }
  void on_send_note(std::string) override {}
  void on_path_restored(std::string, std::string, std::uint64_t) override { mark(restored_); }
  void on_bytes_sent(std::string, std::string, std::uint64_t) override {}
  void on_file_completed(std::string, std::string) override {}
  void on_session_failed(std::string, QvError) override {}
  void on_transfer_blocked(std::string, std::string, bool) override {}
  void on_transfer_resumed(std::string, std::uint64_t) override {}
  void on_guided_step(std::string, sessions::GuidedStep) override {}
  void on_send_note_pair(std::string, std::string) override {}
  void on_transfer_cancelled(std::string, bool) override {}
  std::optional<Clock::time_point> dropped() const { return read(dropped_); }
  std::optional<Clock::time_point> restored() const { return read(restored_); }

 private:
  void mark(std::optional<Clock::time_point>& at) {
    std::lock_guard l(mu_);
    if (!at) at = Clock::now();
  }
  std::optional<Clock::time_point> read(const std::optional<Clock::time_point>& at) const {
    std::lock_guard l(mu_);
    return at;
  }
  mutable std::mutex mu_;
  std::optional<Clock::time_point> dropped_, restored_;
};

struct Road {
  testing::BleCores cores;
  testing::BleCore* a = nullptr;
  testing::BleCore* b = nullptr;
  std::shared_ptr<RoadEvents> events = std::make_shared<RoadEvents>();
  std::unique_ptr<sessions::CoreReceiver> rx;
  RelayedPath path_a, path_b, path_c;
  std::atomic<bool> done{false};
  std::thread pump;

  ~Road() {
    done.store(true);
    if (pump.joinable()) pump.join();
    if (rx) rx->stop();
  }

  std::optional<std::string> start() {
    a = &cores.add("A-radio", {}, nearby::in_session_road::core_setup());
    b = &cores.add("B-radio", {}, nearby::in_session_road::core_setup());
    pump = std::thread([this] {
      auto last = Clock::now();
      while (!done.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const auto now = Clock::now();
        cores.clock().advance(static_cast<std::uint64_t>(ms(last, now)));
        last = now;
      }
    });
    nearby::sibling_link_test::link_siblings(cores, *a, *b);
    if (!a->link->ble_conn_is_authenticated("B-radio")) return "the BLE link did not authenticate";
    if (!session::session_set_download_dir(*b->session, b->dir->path() / "downloads")) return "no download folder";
    sessions::ReceiverOptions ro;
    ro.bind_ip = "127.0.0.1";
    ro.data_port = 0;
    ro.control_port = 0;
    auto started = sessions::start_receiver(*b->session, events, ro);
    if (!started) return started.error().text;
    rx = std::move(*started);
    for (auto [path, ip] : {std::pair{&path_a, "127.0.0.2"}, std::pair{&path_b, "127.0.0.3"}, std::pair{&path_c, "127.0.0.4"}}) {
      auto p = nearby::in_session_road::relay_path(ip, *rx);
      if (!p) return p.error();
      *path = std::move(*p);
    }
    return std::nullopt;
  }

  // One send of a new file of kFile bytes over the ladder, to its end.
  std::optional<std::string> send(const std::string& name, std::shared_ptr<nearby::CoreNearbyHost>& host,
                                  std::shared_ptr<SendTimes> times, Clock::time_point* started = nullptr) {
    const auto file = a->dir->path() / (name + ".src");
    {
      std::ofstream out(file, std::ios::binary);
      std::vector<char> chunk(1 << 20);
      for (std::uint64_t at = 0; at < kFile; at += chunk.size()) {
        for (std::size_t i = 0; i < chunk.size(); i += 4096) chunk[i] = static_cast<char>((at + i) * 7 + 1);
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      }
    }
    auto files = sessions::describe_send_files({file}, kBlock);
    if (!files) return files.error().text;
    nearby::OwnDeviceSend s;
    s.peer = nearby::sibling_link_test::device_id_of(*b);
    s.files = *files;
    s.listener = times;
    nearby::CoreNearbyHostOptions o;
    o.peer_data_port = rx->data_addr()->port;
    host = std::make_shared<nearby::CoreNearbyHost>(a->session, o);
    events->reset();
    if (started) *started = Clock::now();
    auto handle = nearby::run_nearby_send_ladder(host, s);
    if (!handle) return handle.error().text;
    auto sent = sessions::start_core_transfer(*a->session, *handle, sessions::CoreTransferRequest{s.files});
    if (!sent) return sent.error().text;
    for (int i = 0; i < 3000 && events->completed() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (events->completed() != 1) return "the file did not arrive: " + events->trace();
    std::error_code ec;
    std::filesystem::remove(b->dir->path() / "downloads" / (name + ".src"), ec);
    std::filesystem::remove(file, ec);
    return std::nullopt;
  }
};

double throughput(const RoadEvents& e, std::uint64_t from_offset, std::optional<Clock::time_point> from) {
  const auto end = e.completed_at();
  if (!from || !end || *end <= *from) return 0;
  return static_cast<double>(kFile - from_offset) / (ms(*from, *end) / 1000.0);
}

}  // namespace in_session

// One road's figures, by counter name; the reason when a run failed.
std::expected<std::map<std::string, double>, std::string> run_in_session_road() {
  using namespace in_session;
  Road road;
  if (auto e = road.start()) return std::unexpected(*e);
  std::shared_ptr<nearby::CoreNearbyHost> host;
  nearby::in_session_road::offer_only(*road.rx, road.path_a);
  if (auto e = road.send("clean", host, std::make_shared<SendTimes>())) return std::unexpected("clean run: " + *e);
  const double clean_bps = throughput(*road.events, 0, road.events->first_commit_at());
  const auto clean_commits = road.events->commits();
  const auto clean_end = road.events->completed_at();
  const std::uint64_t clean_bytes = road.path_a.data->client_bytes();

  std::mutex mu;
  std::optional<Clock::time_point> cut_at, known_at;
  road.path_a.data->cut_at_client_bytes(clean_bytes + kFile / 2, testing::RelayCut::Reset, [&] {
    road.path_a.control->cut(testing::RelayCut::Reset);
    std::lock_guard l(mu);
    cut_at = Clock::now();
  });
  const std::string peer = nearby::sibling_link_test::device_id_of(*road.b);
  road.events->when_blocked = [&] {
    host->pairing_peers().note_pairing_peer_address(peer, road.path_b.control_at());
    std::lock_guard l(mu);
    known_at = Clock::now();
    return std::uint64_t{0};
  };
  auto times = std::make_shared<SendTimes>();
  if (auto e = road.send("switch", host, times)) return std::unexpected("switch run: " + *e);
  road.events->when_blocked = nullptr;
  const auto dropped = times->dropped();
  const auto blocked = road.events->blocked_at();
  const auto probed_b = road.path_b.control->first_client_byte_at();
  const auto data_on_b = road.path_b.data->first_client_byte_at();
  // The next commit of a block B carried (a block A delivered whole before
  // the cut may be committed after the hold began).
  const auto next_commit = data_on_b ? road.events->first_commit_after(*data_on_b) : std::nullopt;
  std::lock_guard l(mu);
  if (!cut_at || !known_at || !dropped || !blocked || !probed_b || !next_commit) {
    return std::unexpected("the switch left no mark: " + road.events->trace());
  }
  const auto next = next_commit->first;
  std::map<std::string, double> out;
  out["gap_ms"] = ms(*cut_at, next);
  out["detect_ms"] = ms(*cut_at, *dropped);
  out["ble_control_ms"] = ms(*dropped, *blocked);
  out["lan_admitted_ms"] = ms(*blocked, *probed_b);
  out["data_resumed_ms"] = ms(*probed_b, next);
  // Data resumed, split: to the first byte on B's data path (the hold woken,
  // the committed offset asked), to the path restored (B's rung opened: TLS
  // and its pin check), to the next commit (the stream on B, a block landing
  // and being committed).
  if (const auto restored = times->restored()) {
    out["resumed_to_b_ms"] = ms(*probed_b, *data_on_b);
    out["resumed_rung_open_ms"] = ms(*data_on_b, *restored);
    out["resumed_block_ms"] = ms(*restored, next);
  }
  out["watcher_wait_ms"] = ms(*known_at, *probed_b);
  out["resent_bytes"] = static_cast<double>(road.path_a.data->client_bytes() - clean_bytes + road.path_b.data->client_bytes()) -
                        static_cast<double>(clean_bytes);
  const double switch_bps = throughput(*road.events, next_commit->second, next);
  out["after_switch_over_clean"] = clean_bps > 0 ? switch_bps / clean_bps : 0;
  // The same against the clean run over the same bytes: from its commit
  // that reached the offset the switch resumed at, to its end (so the end
  // of the file, its last commit and check, weighs the same on both sides).
  for (const auto& [at, offset] : clean_commits) {
    if (offset < next_commit->second || !clean_end || *clean_end <= at) continue;
    const double clean_span_bps = static_cast<double>(kFile - offset) / (ms(at, *clean_end) / 1000.0);
    out["after_switch_over_clean_same_span"] = switch_bps / clean_span_bps;
    break;
  }
  // What one block costs at the clean run's rate: the floor of "a block
  // landing" in the resumed data.
  out["clean_block_ms"] = clean_bps > 0 ? kBlock / clean_bps * 1000.0 : 0;

  nearby::in_session_road::offer_only(*road.rx, road.path_c);
  Clock::time_point fresh_start;
  if (auto e = road.send("fresh", host, std::make_shared<SendTimes>(), &fresh_start)) return std::unexpected("fresh run: " + *e);
  const auto fresh_first = road.path_c.data->first_client_byte_at();
  if (!fresh_first) return std::unexpected("the fresh send sent nothing on C");
  out["fresh_first_byte_ms"] = ms(fresh_start, *fresh_first);
  out["switch_cost_over_fresh"] = (out["gap_ms"] - out["watcher_wait_ms"]) / out["fresh_first_byte_ms"];
  // The same end on both sides: the switch ends at a committed byte, so the
  // fresh send is also taken to its first committed byte.
  if (const auto fresh_commit = road.events->first_commit_at()) {
    out["fresh_first_commit_ms"] = ms(fresh_start, *fresh_commit);
    out["switch_cost_over_fresh_commit"] = (out["gap_ms"] - out["watcher_wait_ms"]) / out["fresh_first_commit_ms"];
  }
  return out;
}

// Three roads, each figure quoted by its median (and the switch's own cost
// also by its worst road).
void BM_InSessionRoadCutResumesOnAnotherLanPath(benchmark::State& state) {
  constexpr int kRoads = 3;
  std::map<std::string, std::vector<double>> seen;
  for (auto _ : state) {
    for (int i = 0; i < kRoads; ++i) {
      auto road = run_in_session_road();
      if (!road) {
        state.SkipWithError(road.error().c_str());
        return;
      }
      for (const auto& [k, v] : *road) seen[k].push_back(v);
    }
  }
  for (auto& [k, v] : seen) state.counters[k] = median_of(v);
  state.counters["switch_cost_over_fresh_worst"] =
      *std::max_element(seen["switch_cost_over_fresh"].begin(), seen["switch_cost_over_fresh"].end());  // aim <= 1.0
  state.counters["resent_over_block"] = state.counters["resent_bytes"] / in_session::kBlock;        // aim < 1
  // after_switch_over_clean (and _same_span): aim >= 0.95
}
BENCHMARK(BM_InSessionRoadCutResumesOnAnotherLanPath)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace qv::bench_nearby
