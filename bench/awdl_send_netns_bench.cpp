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
#include "testing/netns_pair.h"
#include "testing/qv-peer/peer_e2e_support.h"
#include "testing/qv-peer/peer_process.h"

namespace qv::bench_awdl_send_netns {

namespace fs = std::filesystem;
using testing::NetnsPair;
using testing::peer_e2e::PeerProcess;

constexpr std::uint64_t kBytes = std::uint64_t{1} << 30;

fs::path peer_program() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "testing" / "qv-peer"; }

bool ran(const std::vector<std::string>& argv) {
  return testing::run_command_with_timeout(argv, {}, 120'000).exited_ok();
}

// One send of `file` from a's folder to a receiver of b's in namespace b;
// the transfer's seconds, or none (with `why`).
std::optional<double> one_send(const NetnsPair& pair, const fs::path& work, bool through_awdl, const fs::path& file,
                               std::string& why) {
  const std::string program = peer_program().string();
  const fs::path download = work / (through_awdl ? "dl-awdl" : "dl-veth");
  const fs::path medium = work / "medium";
  fs::create_directories(download);
  std::vector<std::string> rx_argv = {program, "receive", (work / "b").string(), "--download", download.string(),
                                      "--data-port", "0", "--control-port", "0", "--bind"};
  if (through_awdl) {
    rx_argv.insert(rx_argv.end(), {"127.0.0.1", "--awdl-medium", medium.string(), "--awdl-ip", pair.b().ipv4});
  } else {
    rx_argv.push_back(pair.b().ipv4);
  }
  PeerProcess rx(NetnsPair::in_ns(pair.b(), rx_argv), work / "receiver.log");
  const auto ready = rx.ready();
  if (!ready) {
    why = "the receiver did not start";
    return std::nullopt;
  }
  std::vector<std::string> tx_argv = {program, "send", (work / "a").string()};
  if (through_awdl) {
    tx_argv.insert(tx_argv.end(), {"--awdl-medium", medium.string(), "--awdl-ip", pair.a().ipv4});
  } else {
    tx_argv.insert(tx_argv.end(), {"--addr", pair.b().ipv4 + ":" + std::to_string((*ready)["control_port"].get<int>()),
                                   "--data-port", std::to_string((*ready)["data_port"].get<int>())});
  }
  tx_argv.push_back(file.string());
  PeerProcess tx(NetnsPair::in_ns(pair.a(), tx_argv), work / "sender.log");
  const int status = tx.wait_exit();
  const auto last = tx.log().last();
  rx.close_stdin();
  rx.wait_exit();
  std::error_code ec;
  fs::remove_all(download, ec);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !last || !last->value("done", false)) {
    why = std::string(through_awdl ? "through the bridge" : "over the veth") + ", the send failed (status " +
          std::to_string(status) + "): " + (last ? last->dump() : std::string("no line")) + "\n" +
          testing::peer_e2e::read_all(work / "sender.log");
    return std::nullopt;
  }
  return (*last)["secs"].get<double>();
}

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
  const std::string program = peer_program().string();
  if (!ran({program, "provision", (work / "a").string(), "Alpha"}) ||
      !ran({program, "join", (work / "a").string(), (work / "b").string(), "Beta"})) {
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
      const auto v = one_send(**pair, work, false, file, why);
      const auto a = v ? one_send(**pair, work, true, file, why) : std::nullopt;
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
