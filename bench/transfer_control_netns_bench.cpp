// A send driven by the transfer commands over the veth pair: two qv-invoke
// hosts of one account in two network namespaces, A sending to B.
// - How quickly it obeys the user, with a 1 GiB file: pause-to-stop is the
//   time from pause_transfer to the last block the sender reports after it
//   (the stream ends at the next check of the pause watcher);
//   resume-to-first-block the time from resume_transfer to the next block
//   sent. Both in ms, one round per run.
// - 4 GiB from start_transfer to its answer (the file described before),
//   against `qv-peer send` of the same file over the same veth in the same
//   run (the faster of two each).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/e2e_road.h"
#include "bench/invoke_send.h"
#include "bench/qv_peer_netns_send.h"
#include "testing/child_process.h"
#include "testing/netns_pair.h"
#include "testing/qv-invoke/invoke_process.h"
#include "testing/temp_dir.h"

namespace qv::bench_transfer_control {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kStepWaitMs = 120'000;
constexpr int kSendWaitMs = 600'000;
// Longer than any check period of the pause watcher: a block after this has
// come from a stream that did not stop.
constexpr int kQuietMs = 2'000;

fs::path testing_program(const char* name) {
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "testing" / name;
}

std::string folder_of(const testing::TempDir& home) { return (home.path() / "com.quorvane.app").string(); }

std::optional<Json> ok_of(const std::vector<std::string>& lines) {
  if (lines.empty()) return std::nullopt;
  auto j = Json::parse(lines.back(), nullptr, false);
  if (!j.is_object() || !j.contains("ok")) return std::nullopt;
  return j["ok"];
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Two command hosts of one account, B receiving and visible, A having found
// it; `error` says why not.
struct Hosts {
  testing::TempDir home_a, home_b, files;
  std::unique_ptr<testing::NetnsPair> pair;
  std::optional<testing::InvokeProcess> a, b;
  std::string b_id;
  std::string error;
  int id = 1;
  Clock::time_point started_at;  // when the last start_transfer went out

  Hosts() {
    auto made = testing::NetnsPair::create();
    if (!made) {
      error = made.error();
      return;
    }
    pair = std::move(*made);
    const std::string fixture = testing_program("qv-fixture").string();
    if (!testing::run_command_with_timeout({fixture, "provision", folder_of(home_a), "Alpha"}, {}, kStepWaitMs).exited_ok() ||
        !testing::run_command_with_timeout({fixture, "join", folder_of(home_a), folder_of(home_b), "Beta"}, {}, kStepWaitMs)
             .exited_ok()) {
      error = "could not provision the two devices";
      return;
    }
    const std::string invoke = testing_program("qv-invoke").string();
    a.emplace(home_a.path(), testing::NetnsPair::in_ns(pair->a(), {invoke}));
    b.emplace(home_b.path(), testing::NetnsPair::in_ns(pair->b(), {invoke}));
    const bool ready = ok_of(a->call(id++, "new_core")) && ok_of(b->call(id++, "new_core")) &&
                       ok_of(b->call(id++, "start_receiver")) &&
                       ok_of(b->call(id++, "set_nearby_visible", R"({"visible":true,"timeoutSecs":0})")) &&
                       ok_of(a->call(id++, "start_nearby_discovery"));
    auto seen = ready ? a->next_event("onNearbyDeviceAppeared", kStepWaitMs) : std::nullopt;
    if (!seen) {
      error = "the hosts did not find each other";
      return;
    }
    b_id = (*seen)["device"]["device_id"];
  }

  // Opens a send of `file` with its path set and starts it; the session id
  // and the start's call id, or none (`error` says why).
  std::optional<std::pair<std::string, int>> start_send(const fs::path& file, std::uint32_t block_size) {
    auto started = bench::start_invoke_send(*a, id, b_id, file, block_size, started_at);
    if (!started) error = "could not open the send";
    return started;
  }
};

// A file of `size` bytes, a hole with its name at the start.
fs::path sparse_file(const fs::path& dir, const std::string& name, std::uint64_t size) {
  const fs::path p = dir / name;
  std::ofstream(p) << name;
  fs::resize_file(p, size);
  return p;
}

void BM_PauseToStopAndResumeToFirstBlockVeth(benchmark::State& state) {
  Hosts h;
  if (!h.error.empty()) {
    state.SkipWithError(h.error.c_str());
    return;
  }
  auto& a = *h.a;
  auto& b = *h.b;
  int& id = h.id;
  auto started = h.start_send(sparse_file(h.files.path(), "big.bin", 1ULL << 30), 1 << 20);
  if (!started) {
    state.SkipWithError(h.error.c_str());
    return;
  }
  const std::string sid = started->first;
  const int start_id = started->second;
  const std::string sid_args = Json{{"sessionId", sid}}.dump();
  if (!b.next_event("onIncomingSession", kStepWaitMs) || !a.next_event("onBytesSent", kStepWaitMs)) {
    state.SkipWithError("the send did not start");
    return;
  }
  std::uint64_t last_sent = 0;
  const auto sent_of = [](const Json& e) -> std::uint64_t { return e.value("bytes_sent", std::uint64_t{0}); };
  for (auto _ : state) {
    // Pause: the last block reported after the call, once the line is quiet.
    for (const auto& e : a.events_read("onBytesSent")) last_sent = std::max(last_sent, sent_of(e));
    const auto paused_at = Clock::now();
    if (!ok_of(a.call(id++, "pause_transfer", sid_args))) {
      state.SkipWithError("pause_transfer refused");
      return;
    }
    double stop_ms = 0;
    while (auto e = a.next_event("onBytesSent", kQuietMs, [&](const Json& p) { return sent_of(p) > last_sent; })) {
      last_sent = sent_of(*e);
      stop_ms = ms_since(paused_at);
      if (last_sent >= (1ULL << 30)) break;
    }
    if (last_sent >= (1ULL << 30)) {
      state.SkipWithError("the file ended before the pause held");
      return;
    }
    const auto resumed_at = Clock::now();
    if (!ok_of(a.call(id++, "resume_transfer", sid_args))) {
      state.SkipWithError("resume_transfer refused");
      return;
    }
    auto next = a.next_event("onBytesSent", kStepWaitMs, [&](const Json& p) { return sent_of(p) > last_sent; });
    if (!next) {
      state.SkipWithError("no block after the resume");
      return;
    }
    const double resume_ms = ms_since(resumed_at);
    last_sent = sent_of(*next);
    state.counters["pause_to_stop_ms"] = stop_ms;
    state.counters["resume_to_first_block_ms"] = resume_ms;
    std::printf("transfer control over veth: pause to stop %.1f ms, resume to first block %.1f ms\n", stop_ms, resume_ms);
  }
  (void)a.call(id++, "cancel_transfer", sid_args);
  (void)a.answer_of(start_id, kStepWaitMs);
}
BENCHMARK(BM_PauseToStopAndResumeToFirstBlockVeth)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CommandSend4GiBAgainstQvPeerVeth(benchmark::State& state) {
  constexpr std::uint64_t kBytes = std::uint64_t{4} << 30;
  Hosts h;
  if (!h.error.empty()) {
    state.SkipWithError(h.error.c_str());
    return;
  }
  if (bench::free_bytes(h.files.path()) < 2 * kBytes + (1ULL << 30)) {
    std::printf("4 GiB send by commands: skipped, under 9 GiB free\n");
    state.SkipWithError("no room");
    return;
  }
  const fs::path file = sparse_file(h.files.path(), "four.bin", kBytes);
  const fs::path peer_work = h.files.path() / "peer";
  const std::string program = bench::netns_peer_program().string();
  if (!bench::netns_ran({program, "provision", (peer_work / "a").string(), "Alpha"}) ||
      !bench::netns_ran({program, "join", (peer_work / "a").string(), (peer_work / "b").string(), "Beta"})) {
    state.SkipWithError("qv-peer provisioning failed");
    return;
  }
  // The received copy goes before the next send: the disk holds one at a time.
  const auto drop_received = [&] {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(h.home_b.path(), ec)) {
      if (e.is_regular_file(ec) && e.path().filename() == "four.bin") fs::remove(e.path(), ec);
    }
  };
  for (auto _ : state) {
    std::optional<double> commands, peer;
    for (int round = 0; round < 2; ++round) {
      std::string why;
      auto p = bench::qv_peer_netns_send(*h.pair, peer_work, false, file, why);
      // From start_transfer on: describing the file comes before a send.
      auto started = h.start_send(file, 4 << 20);
      const auto t0 = h.started_at;
      // Every block is an event line on both hosts, each waiting for its
      // lines to be read: both are read until the start answers.
      std::optional<std::string> answer;
      const auto deadline = t0 + std::chrono::milliseconds(kSendWaitMs);
      while (started && Clock::now() < deadline && !(answer = h.a->answer_of(started->second, 50))) {
        (void)h.b->next_event("a name no event has", 10);
      }
      const double secs = ms_since(t0) / 1000;
      drop_received();
      if (!p || !answer || answer->find("\"err\"") != std::string::npos) {
        std::printf("4 GiB send by commands: a send failed (%s)\n", p ? answer.value_or("no answer").c_str() : why.c_str());
        state.SkipWithError("a send failed");
        return;
      }
      commands = std::min(commands.value_or(secs), secs);
      peer = std::min(peer.value_or(*p), *p);
    }
    const double ratio = *peer / *commands;
    state.counters["vs_qv_peer"] = ratio;
    std::printf("4 GiB send by commands over veth: %.0f MB/s against qv-peer send %.0f MB/s, ratio %.3f (target 0.97)\n",
                kBytes / *commands / 1e6, kBytes / *peer / 1e6, ratio);
  }
}
BENCHMARK(BM_CommandSend4GiBAgainstQvPeerVeth)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace qv::bench_transfer_control
