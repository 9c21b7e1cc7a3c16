// The in-session road: a BLE-anchored send between two devices of one
// account whose LAN path is cut mid-file and resumes on another LAN path.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/median.h"
#include "core/services/sessions/core_road/core_send_road.h"
#include "core/session/core_session.h"
#include "core/session/download_dir.h"
#include "core/session/nearby_host/in_session_road_internal.h"
#include "core/session/nearby_host/sibling_link_test_support_internal.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace qv::bench_nearby {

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
  for (auto& [k, v] : seen) state.counters[k] = qv::bench::median_of(v);
  state.counters["switch_cost_over_fresh_worst"] =
      *std::max_element(seen["switch_cost_over_fresh"].begin(), seen["switch_cost_over_fresh"].end());  // aim <= 1.0
  state.counters["resent_over_block"] = state.counters["resent_bytes"] / in_session::kBlock;        // aim < 1
  // after_switch_over_clean (and _same_span): aim >= 0.95
}
BENCHMARK(BM_InSessionRoadCutResumesOnAnotherLanPath)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace qv::bench_nearby
