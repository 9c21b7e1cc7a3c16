// The internet road in the three namespaces of netns_internet (hosts a and b
// share no network; s routes between them and runs coturn): 1 GiB from a to b
// over the server road (qv-peer, both devices registered on the test account
// server, the data path a WebRTC channel), on the direct pair and through
// coturn on a credential the server minted (relay-only forced), each against a
// bare webrtcbin channel between the same two hosts (qv-webrtc-bare: the same
// stack and settings, 61,440-byte messages), direct and through coturn in s;
// and a small send's start to its first data byte over the server road,
// against the bare pair's offer to open. All measured in one run. The source
// is a sparse file and the receiver lands in /dev/shm: no GiB file on disk.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "bench/qv_peer_netns_send.h"
#include "bench/webrtc_bare_run.h"
#include "testing/qv-peer/peer_internet_road.h"

namespace qv::bench_internet_road {

namespace fs = std::filesystem;
using testing::InternetForwarding;
using testing::NetnsInternet;
using testing::NetnsPair;
using testing::TurnServer;
using testing::peer_e2e::PeerProcess;
using testing::peer_e2e::read_all;
using SteadyClock = std::chrono::steady_clock;

constexpr std::uint64_t kBytes = std::uint64_t{1} << 30;

double ms_since(SteadyClock::time_point t0) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
}

struct Ours {
  double secs = 0;
  double first_byte_ms = 0;  // from the send's start to its first bytes on the channel
  std::string pair;
};

// One qv-peer send of `file` from a to b over a fresh road (servers, devices,
// receiver) whose folders live under `home`.
std::optional<Ours> ours(const NetnsInternet& net, const fs::path& home, const fs::path& file, bool force_relay,
                         std::string& why) {
  auto road = testing::peer_e2e::start_road(net, home, {}, {}, bench::netns_peer_program().string());
  if (!road) {
    why = road.error();
    return std::nullopt;
  }
  const auto t0 = SteadyClock::now();
  auto tx = testing::peer_e2e::start_send(net, *road, home, file, force_relay);
  std::optional<double> first;
  tx->log().wait_until(
      [&](const testing::peer_e2e::LineLog& l) {
        if (!l.events("bytes_sent").empty()) first = ms_since(t0);
        return first.has_value() || (l.last() && l.last()->contains("done"));
      },
      600'000);
  const int status = tx->wait_exit(600'000);
  const auto last = tx->log().last();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !last || !last->value("done", false) || !first) {
    why = "the send failed: " + (last ? last->dump() : std::string("no line")) + "\n" + read_all(home / "sender.log");
    return std::nullopt;
  }
  return Ours{(*last)["secs"].get<double>(), *first, last->value("pair", "")};
}

// The bare pair: the answerer in b, the offerer in a; through `turn` (relay
// only, for the offerer) when given.
std::optional<bench::BareRun> bare(const NetnsInternet& net, const fs::path& work, const TurnServer* turn,
                                   std::string& why) {
  std::map<std::string, std::optional<std::string>> env = {
      {"QV_WEBRTC_STUN", "stun:192.0.2.10:3478"}, {"QV_WEBRTC_TURN", std::nullopt}, {"QV_FORCE_RELAY", std::nullopt}};
  if (turn) {
    env["QV_WEBRTC_TURN"] = turn->uri();
    env["QV_WEBRTC_TURN_USER"] = "bare";
    env["QV_WEBRTC_TURN_PASS"] = "barepass";
  }
  auto offer_env = env;
  if (turn) offer_env["QV_FORCE_RELAY"] = "1";
  return bench::run_bare_pair(net.b(), net.a(), net.b().ipv4, work, kBytes, env, offer_env, why);
}

void BM_InternetRoadOneGiB(benchmark::State& state) {
  auto net = NetnsInternet::create();
  if (!net) {
    std::printf("internet road: skipped, %s\n", net.error().c_str());
    return state.SkipWithError(net.error().c_str());
  }
  const fs::path work = fs::path(QV_BENCH_TMP) / ("internet-road-" + std::to_string(::getpid()));
  const fs::path shm = fs::path("/dev/shm") / ("qv-internet-bench-" + std::to_string(::getpid()));
  fs::create_directories(work / "src");
  const fs::path large = work / "src" / "large.bin";
  std::ofstream(large) << "large";
  fs::resize_file(large, kBytes);
  const fs::path small = work / "src" / "small.bin";
  std::ofstream(small) << std::string(1000, 's');
  for (auto _ : state) {
    std::string why;
    auto turn = TurnServer::start({&(*net)->s(), "192.0.2.10", 3479, {}, std::pair<std::string, std::string>{"bare", "barepass"}});
    if (!turn) {
      std::printf("internet road: skipped, %s\n", turn.error().c_str());
      state.SkipWithError("no coturn");
      break;
    }
    // Each reference runs right before the figure it is the reference of: on
    // a shared machine the load drifts within a run, and a reference measured
    // two transfers earlier can halve or double a ratio. The bare pair's own
    // line is TCP between a and b (its data is UDP, or relayed, as ours); ours
    // runs with only UDP forwarded, so its LAN probe fails as on the internet.
    std::error_code ec;
    auto fresh = [&](const char* name) {
      fs::remove_all(shm / name, ec);
      return shm / name;
    };
    auto bare_then_ours = [&](const TurnServer* via, const char* name, bool force_relay)
        -> std::optional<std::pair<bench::BareRun, Ours>> {
      (void)(*net)->set_forwarding(InternetForwarding::Everything);
      auto reference = bare(**net, work, via, why);
      if (!reference) return std::nullopt;
      (void)(*net)->set_forwarding(InternetForwarding::UdpOnly);
      auto measured = ours(**net, fresh(name), large, force_relay, why);
      fs::remove_all(shm / name, ec);
      if (!measured) return std::nullopt;
      return std::pair{std::move(*reference), std::move(*measured)};
    };
    const auto direct_run = bare_then_ours(nullptr, "direct", false);
    const auto relayed_run = direct_run ? bare_then_ours(turn->get(), "relayed", true) : std::nullopt;
    const auto* bare_direct = direct_run ? &direct_run->first : nullptr;
    const auto* direct = direct_run ? &direct_run->second : nullptr;
    const auto* bare_relayed = relayed_run ? &relayed_run->first : nullptr;
    const auto* relayed = relayed_run ? &relayed_run->second : nullptr;
    const auto first = relayed ? ours(**net, fresh("first"), small, false, why) : std::nullopt;
    if (!first) {
      std::printf("internet road: %s\n", why.c_str());
      state.SkipWithError("a run failed");
      break;
    }
    const double direct_ratio = bare_direct->secs / direct->secs;
    const double relayed_ratio = bare_relayed->secs / relayed->secs;
    const double first_ratio = first->first_byte_ms / bare_direct->open_ms;
    std::printf("internet road 1 GiB, direct (%s): %.0f MB/s over the server road against %.0f MB/s over a bare "
                "webrtcbin channel, ratio %.3f (aim >= 0.85)\n",
                direct->pair.c_str(), kBytes / direct->secs / 1e6, kBytes / bare_direct->secs / 1e6, direct_ratio);
    std::printf("internet road 1 GiB, relayed (%s): %.0f MB/s through coturn on a minted credential against %.0f MB/s "
                "over a bare channel through coturn, ratio %.3f (aim >= 0.85)\n",
                relayed->pair.c_str(), kBytes / relayed->secs / 1e6, kBytes / bare_relayed->secs / 1e6, relayed_ratio);
    std::printf("internet road first byte: a small send's start to its first data byte %.0f ms against the bare "
                "pair's offer to open %.0f ms, %.2fx (aim <= 2x)\n",
                first->first_byte_ms, bare_direct->open_ms, first_ratio);
    state.counters["direct_ratio"] = direct_ratio;
    state.counters["relayed_ratio"] = relayed_ratio;
    state.counters["first_byte_ratio"] = first_ratio;
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::remove_all(shm, ec);
}

BENCHMARK(BM_InternetRoadOneGiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace qv::bench_internet_road
