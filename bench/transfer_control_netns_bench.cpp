// How quickly a send driven by the transfer commands obeys the user, over the
// veth pair: two qv-invoke hosts of one account in two network namespaces, A
// sending a 1 GiB file to B. Pause-to-stop is the time from pause_transfer to
// the last block the sender reports after it (the stream ends at the next
// check of the pause watcher); resume-to-first-block the time from
// resume_transfer to the next block sent. Both in ms, one round per run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "testing/child_process.h"
#include "testing/netns_pair.h"
#include "testing/qv-invoke/invoke_process.h"
#include "testing/temp_dir.h"

namespace qv::bench_transfer_control {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kStepWaitMs = 120'000;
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

void BM_PauseToStopAndResumeToFirstBlockVeth(benchmark::State& state) {
  auto pair = testing::NetnsPair::create();
  if (!pair) {
    state.SkipWithError(pair.error().c_str());
    return;
  }
  testing::TempDir home_a, home_b, files;
  const std::string fixture = testing_program("qv-fixture").string();
  if (!testing::run_command_with_timeout({fixture, "provision", folder_of(home_a), "Alpha"}, {}, kStepWaitMs).exited_ok() ||
      !testing::run_command_with_timeout({fixture, "join", folder_of(home_a), folder_of(home_b), "Beta"}, {}, kStepWaitMs)
           .exited_ok()) {
    state.SkipWithError("could not provision the two devices");
    return;
  }
  const std::string invoke = testing_program("qv-invoke").string();
  testing::InvokeProcess a(home_a.path(), testing::NetnsPair::in_ns((*pair)->a(), {invoke}));
  testing::InvokeProcess b(home_b.path(), testing::NetnsPair::in_ns((*pair)->b(), {invoke}));
  int id = 1;
  bool ready = ok_of(a.call(id++, "new_core")) && ok_of(b.call(id++, "new_core")) &&
               ok_of(b.call(id++, "start_receiver")) &&
               ok_of(b.call(id++, "set_nearby_visible", R"({"visible":true,"timeoutSecs":0})")) &&
               ok_of(a.call(id++, "start_nearby_discovery"));
  auto seen = ready ? a.next_event("onNearbyDeviceAppeared", kStepWaitMs) : std::nullopt;
  if (!seen) {
    state.SkipWithError("the hosts did not find each other");
    return;
  }
  const std::string b_id = (*seen)["device"]["device_id"];
  const fs::path big = files.path() / "big.bin";
  std::ofstream(big) << "big";
  fs::resize_file(big, 1ULL << 30);
  auto meta = ok_of(a.call(id++, "read_file_meta", Json{{"localPath", big.string()}, {"blockSize", 1 << 20}}.dump()));
  auto sid_json = meta ? ok_of(a.call(id++, "create_send_session", Json{{"receiverDeviceId", b_id}, {"files", {*meta}}}.dump()))
                       : std::nullopt;
  if (!sid_json || !sid_json->is_string()) {
    state.SkipWithError("could not open the send");
    return;
  }
  const std::string sid = *sid_json;
  const std::string file_id = (*meta)["fileId"];
  const std::string sid_args = Json{{"sessionId", sid}}.dump();
  (void)a.call(id++, "set_send_file_paths",
               Json{{"sessionId", sid}, {"paths", {{{"fileId", file_id}, {"path", big.string()}}}}}.dump());
  const int start_id = id++;
  a.send(start_id, "start_transfer", sid_args);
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

}  // namespace qv::bench_transfer_control
