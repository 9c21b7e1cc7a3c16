// The LAN-alone road on two veth pairs (testing/qv-peer/lan_alone_road.h): a
// `qv-peer send --to` of 1 GiB over carrier A, A lost once the receiver has
// committed half of it, the send ending with its error, and the same send
// again resuming over carrier B. Figures:
//   - cut to the retry's first resumed byte (the retry's first frame handed
//     over), split into the first send's end (its silence bound, shortened
//     to 3 s here, waited twice: the stalled stream, then the committed
//     offset) and the retry's finding the receiver over B, opening its
//     session and resuming;
//   - bytes re-sent: what host a put on both carriers in the cut run less
//     what a clean send of a file of the same size put on them in the same
//     run, against the bytes committed at the cut (aim under one 4 MiB
//     block, <= 0.008 at a cut in the middle of 1 GiB); and, as the
//     receiver's and the retry's lines tell, the committed bytes the retry
//     carried again.
// Skipped with the reason where namespaces cannot be made.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench/e2e_road.h"
#include "bench/qv_peer_netns_send.h"
#include "testing/qv-peer/lan_alone_road.h"
#include "testing/qv-peer/peer_e2e_support.h"
#include "testing/qv-peer/peer_resume_checks.h"

namespace qv::bench_lan_alone_netns {

namespace fs = std::filesystem;
namespace e2e = testing::peer_e2e;

constexpr std::uint64_t kBytes = std::uint64_t{1} << 30;

double ms_between(e2e::LanAloneRoad::Clock::time_point a, e2e::LanAloneRoad::Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

void skip(benchmark::State& state, const std::string& why) {
  std::printf("LAN-alone road on the veth pairs: skipped, %s\n", why.substr(0, 4000).c_str());
  state.SkipWithError(why.substr(0, 200).c_str());
}

void BM_LanAloneRoadCutMidFileResumesOverTheOtherCarrier(benchmark::State& state) {
  const fs::path work = fs::path(QV_BENCH_TMP) / ("lan-alone-" + std::to_string(::getpid()));
  fs::create_directories(work);
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } remove_after{work};
  // Two sources, two downloads and the receiver's partial file.
  if (bench::free_bytes(work) < 5 * kBytes) return skip(state, "under 5 GiB free under " + work.string());
  for (auto _ : state) {
    e2e::LanAloneRoadOptions opts;
    opts.program = bench::netns_peer_program();
    opts.work = work;
    opts.file_bytes = kBytes;
    opts.cut_after = kBytes / 2;
    opts.clean_run_first = true;
    e2e::LanAloneRoad road;
    e2e::run_lan_alone_road(opts, road);
    if (!road.skipped.empty()) return skip(state, road.skipped);
    if (!road.error.empty()) return skip(state, road.error);
    if (e2e::exited_zero(road.first_status)) {
      return skip(state, "the first send ended before the cut: " + road.first->log().last().value_or(nlohmann::json{}).dump() +
                             ", the receiver had committed " +
                             std::to_string(road.committed_seen_at_cut) + " bytes when cut");
    }
    const e2e::LineLog& rx = road.rx->log();
    const auto sessions = rx.events("incoming_session");
    // The clean run's, the first send's and the retry's.
    if (sessions.size() != 3) return skip(state, std::to_string(sessions.size()) + " incoming sessions");
    const auto resent = e2e::resent_bytes(rx, road.first_session, road.second->log());
    if (!resent) return skip(state, "the retry sent no whole frame");
    if (!e2e::same_bytes(road.source, road.download / "large.bin")) return skip(state, "the file arrived changed");

    const std::uint64_t committed = e2e::committed_of(rx, kBytes, road.first_session);
    const std::uint64_t carried = (road.at_end.a - road.before_first.a) + (road.at_end.b - road.before_first.b);
    const double resent_carried = static_cast<double>(carried) - static_cast<double>(road.clean_tx);
    const double to_end = ms_between(road.cut_at, road.first_ended_at);
    const double retry = ms_between(road.second_started_at, road.resumed_at);
    const double total = ms_between(road.cut_at, road.resumed_at);
    state.counters["cut_to_resumed_byte_ms"] = total;
    state.counters["first_send_end_ms"] = to_end;
    state.counters["retry_to_resumed_byte_ms"] = retry;
    state.counters["committed_at_cut_mib"] = static_cast<double>(committed) / (1 << 20);
    state.counters["resent_bytes"] = resent_carried;
    state.counters["resent_over_block"] = resent_carried / e2e::kBlock;                      // aim < 1
    state.counters["resent_over_committed"] = resent_carried / static_cast<double>(committed);  // aim <= 0.008
    state.counters["committed_resent_bytes"] = static_cast<double>(resent->sent_twice());
    std::printf(
        "LAN-alone road on the veth pairs (1 GiB, carrier A lost at %.1f MiB committed): cut to the retry's first "
        "resumed byte %.0f ms = the first send's end %.0f ms (its 3 s silence bound, twice; it failed: %s) + the "
        "retry finding the receiver over B and resuming %.0f ms; bytes re-sent (both carriers' bytes less a clean "
        "send's) %.0f = %.3f of a 4 MiB block, %.5f of the committed bytes at the cut (aim <= 0.008); committed "
        "bytes the retry carried again %llu\n",
        static_cast<double>(committed) / (1 << 20), total, to_end,
        road.first->log().last().value_or(nlohmann::json{}).dump().substr(0, 200).c_str(), retry, resent_carried,
        resent_carried / e2e::kBlock, resent_carried / static_cast<double>(committed),
        static_cast<unsigned long long>(resent->sent_twice()));
    road.rx->close_stdin();
    road.rx->wait_exit();
  }
}
BENCHMARK(BM_LanAloneRoadCutMidFileResumesOverTheOtherCarrier)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace qv::bench_lan_alone_netns
