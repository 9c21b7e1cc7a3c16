/*
 * Times one file transfer between two peer processes, each started inside its own network
 * namespace of a pair. The receiver starts first and must report ready, because on the direct path
 * the sender needs the ports from that report. On the other path both sides get the same medium
 * path instead of an address. The result is the duration the sender reports, or nothing with the
 * reason in the caller's string.
 */
#include "bench/qv_peer_netns_send.h"

#include <sys/wait.h>

#include "testing/child_process.h"
#include "testing/qv-peer/peer_e2e_support.h"
#include "testing/qv-peer/peer_process.h"

namespace qv::bench {

namespace fs = std::filesystem;
using testing::NetnsPair;
using testing::peer_e2e::PeerProcess;

// Goes two levels up from the running binary: /build/bench/x leads to /build/testing/qv-peer.
fs::path netns_peer_program() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "testing" / "qv-peer"; }

bool netns_ran(const std::vector<std::string>& argv) {
  return testing::run_command_with_timeout(argv, {}, 120'000).exited_ok();
}

std::optional<double> qv_peer_netns_send(const NetnsPair& pair, const fs::path& work, bool through_awdl, const fs::path& file,
                               std::string& why) {
  const std::string program = netns_peer_program().string();
  const fs::path download = work / (through_awdl ? "dl-awdl" : "dl-veth");
  const fs::path medium = work / "medium";
  fs::create_directories(download);
  // Port 0 lets the system pick free ports. The list ends in --bind, so each branch below must
  // append the bind address first.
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
  // The receiver's stdin stays open until the sender has exited; only then is it closed and the
  // receiver waited for.
  rx.close_stdin();
  rx.wait_exit();
  std::error_code ec;
  fs::remove_all(download, ec);
  // Success needs a normal exit, code 0 and a last log line with done set to true; a missing done
  // counts as false. The message prints the raw wait status, so exit code 1 shows as 256.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !last || !last->value("done", false)) {
    why = std::string(through_awdl ? "through the bridge" : "over the veth") + ", the send failed (status " +
          std::to_string(status) + "): " + (last ? last->dump() : std::string("no line")) + "\n" +
          testing::peer_e2e::read_all(work / "sender.log");
    return std::nullopt;
  }
  return (*last)["secs"].get<double>();
}

}  // namespace qv::bench
