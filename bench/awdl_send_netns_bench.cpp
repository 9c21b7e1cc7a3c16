// A 1 GiB send through the AWDL bridge between two network namespaces
// (qv-peer processes, each bound to its own loopback, the simulated platform
// link on the veth between them) against the same send straight over the
// veth, in the same run (aim >= 0.9): the transfer's seconds as the sender
// reports them, from its start to the last confirmation, the faster of two
// sends each way. Skipped with the
// reason where namespaces cannot be made.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench/e2e_road.h"
#include "bench/qv_peer_netns_send.h"
#include "testing/netns_pair.h"
#include "testing/qv-peer/peer_e2e_support.h"
#include "testing/qv-peer/peer_process.h"

namespace qv::bench_awdl_send_netns {

using bench::netns_peer_program;
using bench::netns_ran;
using bench::qv_peer_netns_send;

namespace fs = std::filesystem;
using testing::NetnsPair;
using testing::peer_e2e::PeerProcess;

constexpr std::uint64_t kBytes = std::uint64_t{1} << 30;

void BM_AwdlSendOneGiBAgainstTheVeth(benchmark::State& state) {
  auto pair = NetnsPair::create();
  if (!pair) {
    std::printf("awdl 1 GiB send between namespaces: skipped, %s\n", pair.error().c_str());
    return state.SkipWithError(pair.error().c_str());
  }
  const fs::path work = fs::path(QV_BENCH_TMP) / ("awdl-send-" + std::to_string(::getpid()));
  fs::create_directories(work);
  if (bench::free_bytes(work) < 3 * kBytes) {
    std::printf("awdl 1 GiB send between namespaces: skipped, under 3 GiB free under %s\n", work.c_str());
    return state.SkipWithError("no room");
  }
  const std::string program = netns_peer_program().string();
  if (!netns_ran({program, "provision", (work / "a").string(), "Alpha"}) ||
      !netns_ran({program, "join", (work / "a").string(), (work / "b").string(), "Beta"})) {
    return state.SkipWithError("provisioning failed");
  }
  const fs::path file = work / "src" / "large.bin";
  testing::peer_e2e::write_pattern(file, kBytes, 3);
  for (auto _ : state) {
    std::string why;
    // Two sends each way, interleaved; the faster of each counts (the
    // machine is shared).
    std::optional<double> veth, awdl;
    for (int round = 0; round < 2; ++round) {
      const auto v = qv_peer_netns_send(**pair, work, false, file, why);
      const auto a = v ? qv_peer_netns_send(**pair, work, true, file, why) : std::nullopt;
      if (!a) {
        awdl.reset();
        break;
      }
      veth = std::min(veth.value_or(*v), *v);
      awdl = std::min(awdl.value_or(*a), *a);
    }
    if (!awdl) {
      std::printf("awdl 1 GiB send between namespaces: %s\n", why.c_str());
      state.SkipWithError(why.c_str());
      break;
    }
    const double ratio = *veth / *awdl;
    std::printf("awdl 1 GiB send through the bridge: %.0f MB/s against %.0f MB/s straight over the veth, ratio %.3f "
                "(aim >= 0.9)\n",
                kBytes / *awdl / 1e6, kBytes / *veth / 1e6, ratio);
    state.counters["ratio"] = ratio;
    state.counters["awdl_MBps"] = kBytes / *awdl / 1e6;
  }
  std::error_code ec;
  fs::remove_all(work, ec);
}
BENCHMARK(BM_AwdlSendOneGiBAgainstTheVeth)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace qv::bench_awdl_send_netns
