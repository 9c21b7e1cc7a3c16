// Direct Wi-Fi: the election of two adverts (aim under 1 µs) beside copying
// the two adverts, its cheapest possible reference; and a whole formation of
// two devices in one process (consent answered at once, in-memory platform,
// sealed in-memory anchor) beside the in-memory adapters' own host and join
// calls alone, so the difference is what the service adds (aim: at most
// 200 ms more).
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>

#include "core/services/peer_wifi/election/peer_wifi_election.h"
#include "core/services/peer_wifi/join/creds_checks.h"
#include "core/services/peer_wifi/host/group_host.h"
#include "core/services/peer_wifi/service/peer_wifi_link.h"
#include "testing/peer_wifi_sim/wifi_pair_fixture.h"
#include "testing/run_awaitable.h"

namespace qv::bench_peer_wifi {

wires::PeerWifiCapsAdv advert(bool host, bool keeps) {
  wires::PeerWifiCapsAdv a;
  a.can_host_ap = host;
  a.can_join_ap = true;
  a.host_keeps_sta = keeps;
  a.hosts_dhcp = true;
  a.link_local = true;
  a.can_join_static_addressing = false;
  a.join_ap_lane = wires::PeerWifiLaneAdv{"disabled", "radio-off", "auto"};
  return a;
}

const std::string kA = std::string(64, 'a');
const std::string kB = std::string(64, 'b');

void BM_PeerWifiElection(benchmark::State& state) {
  const auto a = advert(true, false);
  const auto b = advert(true, false);
  for (auto _ : state) benchmark::DoNotOptimize(peer_wifi::elect_peer_wifi(a, b, kA, kB));
}
BENCHMARK(BM_PeerWifiElection);

void BM_PeerWifiElectionReferenceCopyAdverts(benchmark::State& state) {
  const auto a = advert(true, false);
  const auto b = advert(true, false);
  for (auto _ : state) {
    auto ca = a;
    auto cb = b;
    benchmark::DoNotOptimize(ca);
    benchmark::DoNotOptimize(cb);
  }
}
BENCHMARK(BM_PeerWifiElectionReferenceCopyAdverts);

void BM_PeerWifiFormationInProcess(benchmark::State& state) {
  for (auto _ : state) {
    testing::WifiPair pair;
    boost::asio::io_context io;
    std::optional<peer_wifi::WifiResult<peer_wifi::HeldGroup>> a;
    std::optional<peer_wifi::WifiResult<peer_wifi::HeldGroup>> b;
    testing::spawn_awaitable(io, peer_wifi::run_peer_wifi_link(pair.context_a()), a);
    testing::spawn_awaitable(io, peer_wifi::run_peer_wifi_link(pair.context_b()), b);
    pair.drive(io, [&] { return a && b; });
    if (!a || !*a || !b || !*b) state.SkipWithError("the formation failed");
  }
}
BENCHMARK(BM_PeerWifiFormationInProcess)->Unit(benchmark::kMicrosecond);

void BM_PeerWifiFormationReferenceAdapterCalls(benchmark::State& state) {
  for (auto _ : state) {
    testing::WifiPair pair;
    auto group = pair.a.platform->host_group(1);
    auto creds = peer_wifi::creds_of_group(*group, std::string(32, '5'));
    auto req = peer_wifi::check_peer_wifi_creds(creds, creds.session_id, true);
    if (!req || !pair.b.platform->join_group(std::move(*req), 1)) state.SkipWithError("the adapters refused");
  }
}
BENCHMARK(BM_PeerWifiFormationReferenceAdapterCalls)->Unit(benchmark::kMicrosecond);

}  // namespace qv::bench_peer_wifi
