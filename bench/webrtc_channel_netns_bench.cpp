// 1 GiB over the data channel between two qv-peer processes (a send forced
// onto the server path: offer, answer and candidates on the control line,
// the sealed blocks over "quorvane-data", checked and landed by the
// receiver), against a bare webrtcbin data channel between two processes of
// the same hosts (qv-webrtc-bare: the same stack and settings, 61,440-byte
// messages, the 8 and 16 MiB marks, the bytes discarded), measured in the
// same run; and the offer-to-open time of each, as medians of three pairs.
// Across two network namespaces, and on one host (both processes in one
// namespace). The source is a sparse file and the receiver lands in
// /dev/shm: no GiB file on disk.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/median.h"
#include "bench/qv_peer_netns_send.h"
#include "bench/webrtc_bare_run.h"
#include "testing/netns_pair.h"
#include "testing/qv-peer/peer_e2e_support.h"
#include "testing/qv-peer/peer_process.h"

namespace qv::bench_webrtc_channel {

namespace fs = std::filesystem;
using bench::netns_peer_program;
using bench::netns_ran;
using testing::NetnsPair;
using testing::NetnsPairOptions;
using testing::peer_e2e::PeerProcess;
using testing::peer_e2e::read_all;

constexpr std::uint64_t kBytes = std::uint64_t{1} << 30;
// Pairs of runs (the reference and ours) per case; the figures are their medians.
constexpr int kPairs = 3;

struct Run {
  double secs = 0;
  double open_ms = 0;
};

// The negotiation's own figure in the sender's log: start to open.
std::optional<double> open_ms_of(const std::string& log) {
  static const std::regex summary(R"(establish summary opened=true .* ms=([0-9]+))");
  std::smatch m;
  if (!std::regex_search(log, m, summary)) return std::nullopt;
  return std::stod(m[1].str());
}

// One qv-peer send of `file` from host `tx` to host `rx` over the channel.
std::optional<Run> ours(const testing::NetnsHost& rx_host, const testing::NetnsHost& tx_host, const fs::path& work,
                        const fs::path& shm, const fs::path& file, std::string& why) {
  const std::string program = netns_peer_program().string();
  const fs::path download = shm / "dl", tmp = shm / "tmp";
  fs::create_directories(download);
  fs::create_directories(tmp);
  PeerProcess rx(NetnsPair::in_ns(rx_host, {program, "receive", (work / "b").string(), "--download", download.string()}),
                 work / "receiver.log", {{"TMPDIR", tmp.string()}});
  const auto ready = rx.ready();
  if (!ready) {
    why = "the receiver did not start: " + read_all(work / "receiver.log");
    return std::nullopt;
  }
  PeerProcess tx(NetnsPair::in_ns(tx_host, {program, "send", (work / "a").string(), "--to",
                                            (*ready)["device_id"].get<std::string>(), file.string()}),
                 work / "sender.log",
                 {{"QV_FORCE_WEBRTC", "1"}, {"QV_WEBRTC_STUN", std::nullopt}, {"QV_LOG", "qv::transport::webrtc=debug"}});
  const int status = tx.wait_exit(600'000);
  const auto last = tx.log().last();
  rx.close_stdin();
  rx.wait_exit();
  std::error_code ec;
  fs::remove_all(download, ec);
  fs::remove_all(tmp, ec);
  const std::string log = read_all(work / "sender.log");
  const auto open = open_ms_of(log);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !last || !last->value("done", false) ||
      last->value("lane", "") != "server-p2p" || !open) {
    why = "the send failed: " + (last ? last->dump() : std::string("no line")) + "\n" + log;
    return std::nullopt;
  }
  return Run{(*last)["secs"].get<double>(), *open};
}

// The bare pair: the answerer on `rx`, the offerer on `tx` dialling `addr`.
std::optional<Run> bare(const testing::NetnsHost& rx_host, const testing::NetnsHost& tx_host, const std::string& addr,
                        const fs::path& work, std::string& why) {
  const auto r = bench::run_bare_pair(rx_host, tx_host, addr, work, kBytes, {}, {}, why);
  if (!r) return std::nullopt;
  return Run{r->secs, r->open_ms};
}

void run_case(benchmark::State& state, bool one_host) {
  const char* name = one_host ? "one host" : "two namespaces";
  NetnsPairOptions opts;
  opts.link_name = "qvlan0";  // gathering passes over links named like container bridges
  auto pair = NetnsPair::create(opts);
  if (!pair) {
    std::printf("webrtc 1 GiB, %s: skipped, %s\n", name, pair.error().c_str());
    return state.SkipWithError(pair.error().c_str());
  }
  const fs::path work = fs::path(QV_BENCH_TMP) / ("webrtc-channel-" + std::to_string(::getpid()));
  const fs::path shm = fs::path("/dev/shm") / ("qv-webrtc-bench-" + std::to_string(::getpid()));
  fs::create_directories(work / "src");
  const std::string program = netns_peer_program().string();
  if (!netns_ran({program, "provision", (work / "a").string(), "Alpha"}) ||
      !netns_ran({program, "join", (work / "a").string(), (work / "b").string(), "Beta"})) {
    return state.SkipWithError("provisioning failed");
  }
  const fs::path file = work / "src" / "large.bin";
  std::ofstream(file) << "large";
  fs::resize_file(file, kBytes);
  const testing::NetnsHost& rx = (*pair)->a();
  const testing::NetnsHost& tx = one_host ? (*pair)->a() : (*pair)->b();
  const std::string addr = one_host ? "127.0.0.1" : rx.ipv4;
  for (auto _ : state) {
    // Pairs one after the other, the first of each pair alternating: on a
    // shared machine the load drifts over a run of minutes, and a reference
    // measured always first would carry that drift into every ratio.
    std::vector<double> ratios, open_ratios;
    std::string why;
    for (int pair_no = 0; pair_no < kPairs; ++pair_no) {
      std::optional<Run> reference, channel;
      if (pair_no % 2 == 0) {
        reference = bare(rx, tx, addr, work, why);
        if (reference) channel = ours(rx, tx, work, shm, file, why);
      } else {
        channel = ours(rx, tx, work, shm, file, why);
        if (channel) reference = bare(rx, tx, addr, work, why);
      }
      if (!reference || !channel) break;
      ratios.push_back(reference->secs / channel->secs);
      open_ratios.push_back(channel->open_ms / reference->open_ms);
      std::printf("webrtc 1 GiB, %s, pair %d: %.0f MB/s over the data channel against %.0f MB/s over a bare webrtcbin "
                  "channel, ratio %.3f; offer to open %.0f ms against %.0f ms, %.2fx\n",
                  name, pair_no + 1, kBytes / channel->secs / 1e6, kBytes / reference->secs / 1e6, ratios.back(),
                  channel->open_ms, reference->open_ms, open_ratios.back());
    }
    if (ratios.size() < static_cast<std::size_t>(kPairs)) {
      std::printf("webrtc 1 GiB, %s: %s\n", name, why.c_str());
      state.SkipWithError("a run failed");
      break;
    }
    const double ratio = bench::median_of(ratios);
    const double open_ratio = bench::median_of(open_ratios);
    std::printf("webrtc 1 GiB, %s: median of %d pairs: ratio %.3f (aim >= 0.9); offer to open %.2fx (aim <= 1.3x)\n",
                name, kPairs, ratio, open_ratio);
    state.counters["ratio"] = ratio;
    state.counters["open_ratio"] = open_ratio;
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::remove_all(shm, ec);
}

void BM_WebrtcChannelOneGiBAcrossNamespaces(benchmark::State& state) { run_case(state, false); }
void BM_WebrtcChannelOneGiBOnOneHost(benchmark::State& state) { run_case(state, true); }

BENCHMARK(BM_WebrtcChannelOneGiBAcrossNamespaces)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WebrtcChannelOneGiBOnOneHost)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace qv::bench_webrtc_channel
