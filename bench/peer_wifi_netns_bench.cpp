// Direct Wi-Fi between two network namespaces over the simulated veth
// platform: a whole formation (sealed in-memory anchor, consent answered at
// once, the real clock) beside the same adapters' own host and join calls in
// the same run, waiting for the joiner's Up report (aim: at most 200 ms more);
// and 1 GiB over the formed group beside 1 GiB over the base veth (aim: at
// least 0.95 of it). Skipped with the reason where namespaces cannot be made.
#include <condition_variable>
#include <mutex>

#include <benchmark/benchmark.h>

#include "core/platform/peer_wifi/adapter_link_report.h"
#include "core/services/peer_wifi/host/group_host.h"
#include "core/services/peer_wifi/join/creds_checks.h"
#include "testing/netns_stream.h"
#include "testing/peer_wifi_sim/veth_wifi_rig.h"

namespace qv::bench_peer_wifi_netns {

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// Wakes the bench when the adapter reports the link up or down.
class UpWaiter final : public platform::PeerWifiAdapterSink {
 public:
  void on_adapter_link_state(std::uint64_t, const platform::AdapterLinkReport& r) override {
    const std::string form = platform::debug_form(r);
    if (form.rfind("Up", 0) != 0 && form.rfind("Down", 0) != 0) return;
    std::lock_guard lock(mu_);
    up_ = form.rfind("Up", 0) == 0;
    cv_.notify_all();
  }
  void on_adapter_grant_changed() override {}
  bool wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return up_.has_value(); });
    const bool up = *up_;
    up_.reset();
    return up;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<bool> up_;
};

void BM_PeerWifiFormationBetweenNamespaces(benchmark::State& state) {
  std::string why;
  auto rig = testing::VethRig::make(why);
  if (!rig) return state.SkipWithError(why.c_str());
  for (auto _ : state) {
    // The release after the formation is timed with it; the reference times
    // neither side's leave, so this side is measured a little long.
    if (!testing::form_over_veth(*rig, [] {})) return state.SkipWithError("the formation failed");
  }
}
BENCHMARK(BM_PeerWifiFormationBetweenNamespaces)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_PeerWifiFormationReferenceVethAdapterCalls(benchmark::State& state) {
  std::string why;
  auto rig = testing::VethRig::make(why);
  if (!rig) return state.SkipWithError(why.c_str());
  auto waiter = std::make_shared<UpWaiter>();
  rig->a->set_link_sink(std::make_shared<UpWaiter>());
  rig->b->set_link_sink(waiter);
  std::uint64_t link = 0;
  for (auto _ : state) {
    ++link;
    auto group = rig->a->host_group(link);
    if (!group) return state.SkipWithError("the host refused");
    auto creds = peer_wifi::creds_of_group(*group, std::string(32, '5'));
    auto req = peer_wifi::check_peer_wifi_creds(creds, creds.session_id, true);
    if (!req || !rig->b->join_group(std::move(*req), link) || !waiter->wait()) return state.SkipWithError("the join failed");
    state.PauseTiming();
    (void)rig->b->leave_group();
    (void)waiter->wait();  // its "torn down"
    (void)rig->a->leave_group();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PeerWifiFormationReferenceVethAdapterCalls)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_PeerWifiGroupStream1GiB(benchmark::State& state) {
  std::string why;
  auto rig = testing::VethRig::make(why);
  if (!rig) return state.SkipWithError(why.c_str());
  // The base link flushed: only the group can carry the stream.
  if (!rig->netns->flush_ipv4(rig->netns->a()) || !rig->netns->flush_ipv4(rig->netns->b()))
    return state.SkipWithError("flushing the base link failed");
  testing::NetnsStream stream{&rig->netns->a(), &rig->netns->b(), "10.78.0.2"};
  stream.bytes = kGiB;
  stream.check = false;
  const char* error = nullptr;
  const bool formed = testing::form_over_veth(*rig, [&] {
    for (auto _ : state) {
      if (testing::carry_netns_stream(stream) != kGiB) {
        error = "the stream was cut short";
        break;
      }
    }
  });
  if (!formed) return state.SkipWithError("the formation failed");
  if (error != nullptr) return state.SkipWithError(error);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGiB));
}
BENCHMARK(BM_PeerWifiGroupStream1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_PeerWifiGroupStreamReferenceBaseVeth1GiB(benchmark::State& state) {
  std::string why;
  auto rig = testing::VethRig::make(why);
  if (!rig) return state.SkipWithError(why.c_str());
  testing::NetnsStream stream{&rig->netns->a(), &rig->netns->b(), rig->netns->b().ipv4};
  stream.bytes = kGiB;
  stream.check = false;
  for (auto _ : state) {
    if (testing::carry_netns_stream(stream) != kGiB) return state.SkipWithError("the stream was cut short");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kGiB));
}
BENCHMARK(BM_PeerWifiGroupStreamReferenceBaseVeth1GiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace qv::bench_peer_wifi_netns
