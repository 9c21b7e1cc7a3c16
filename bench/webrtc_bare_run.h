// One run of the WebRTC benches' reference (qv-webrtc-bare, built beside the
// benches): the answerer in one host, the offerer in another dialling it on
// TCP, BYTES over a bare webrtcbin data channel between them.
#pragma once

#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "testing/netns_pair.h"
#include "testing/qv-peer/peer_process.h"

namespace qv::bench {

struct BareRun {
  double secs = 0;     // first byte to the answerer's last
  double open_ms = 0;  // offer to open
};

// `answer_env` and `offer_env` change each side's environment (the QV_WEBRTC_*
// servers, QV_FORCE_RELAY); their logs go to work/bare-answer.log and
// work/bare-offer.log. None, with `why`, when a side failed.
inline std::optional<BareRun> run_bare_pair(const testing::NetnsHost& answer_host, const testing::NetnsHost& offer_host,
                                            const std::string& addr, const std::filesystem::path& work,
                                            std::uint64_t bytes,
                                            const std::map<std::string, std::optional<std::string>>& answer_env,
                                            const std::map<std::string, std::optional<std::string>>& offer_env,
                                            std::string& why) {
  using testing::NetnsPair;
  using testing::peer_e2e::PeerProcess;
  using testing::peer_e2e::read_all;
  const std::string program =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "qv-webrtc-bare").string();
  PeerProcess answer(NetnsPair::in_ns(answer_host, {program, "answer", "47117", std::to_string(bytes)}),
                     work / "bare-answer.log", answer_env);
  if (!answer.ready()) {
    why = "the bare answerer did not start: " + read_all(work / "bare-answer.log");
    return std::nullopt;
  }
  PeerProcess offer(NetnsPair::in_ns(offer_host, {program, "offer", addr, "47117", std::to_string(bytes)}),
                    work / "bare-offer.log", offer_env);
  const int status = offer.wait_exit(600'000);
  answer.wait_exit();
  const auto last = offer.log().last();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !last || !last->contains("secs")) {
    why = "the bare pair failed: " + read_all(work / "bare-offer.log") + read_all(work / "bare-answer.log");
    return std::nullopt;
  }
  return BareRun{(*last)["secs"].get<double>(), (*last)["open_ms"].get<double>()};
}

}  // namespace qv::bench
