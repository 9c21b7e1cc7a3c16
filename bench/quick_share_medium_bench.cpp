// Quick share by a typed code over the simulated BLE medium, from the code
// typed to both sides established: the shower's bare token sighted, the
// dial, the code resolved over the link, the record-free handshake and the
// six words confirmed on both. The reference is a pairing in mode "sas" over
// the same medium (one core picks the other from its sightings, both confirm
// the digits), measured in the same run. Both run on fresh cores each
// iteration, made with the timer paused and left to settle before the timer
// runs again; the time is the process's CPU (the virtual clock's waits cost
// none, and a step of it wakes only the sleepers it reaches). The counter
// clock_steps is how many 50 ms steps each case took. Target: at most 1.3
// times the reference.
#include <benchmark/benchmark.h>

#include <future>

#include "bench/medium_steps.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/services/quick_share/quick_share_service.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/session/quick_share/session_quick_share.h"
#include "core/transports/ble/ble_link.h"
#include "testing/ble_cores.h"
#include "testing/recording_pairing_listener.h"
#include "testing/recording_quick_share_listener.h"

namespace {

using namespace qv;
using qv::testing::BleCore;
using qv::testing::BleCores;

struct MediumPair {
  BleCores cores{ble::sim::SimMediumConfig{.sighting_interval_ms = 500}};
  BleCore* a = nullptr;
  BleCore* b = nullptr;
  std::shared_ptr<qv::testing::SafePairingListener> pa = std::make_shared<qv::testing::SafePairingListener>();
  std::shared_ptr<qv::testing::SafePairingListener> pb = std::make_shared<qv::testing::SafePairingListener>();
  MediumPair() {
    a = &cores.add("A-radio", {}, {.pairing = true});
    b = &cores.add("B-radio", {}, {.pairing = true});
    for (auto [c, l] : {std::pair{a, pa}, std::pair{b, pb}}) {
      c->pairing->state()->set_pairing_listener(l);
      c->pairing->state()->set_visibility_hook([] { return true; });
      (void)c->link->start_ble_control("everyone");
    }
  }
  template <class P>
  bool run_until(P done) {
    return qv::bench::step_medium_until(cores, steps, done);
  }
  std::uint64_t steps = 0;  // clock steps taken, for the counter
};

void settle() { qv::bench::settle_medium(); }

std::shared_ptr<quick_share::QuickShareService> quick_of(BleCore& c,
                                                        std::shared_ptr<qv::testing::RecordingQuickShareListener> l) {
  auto made = quick_share::session_quick_share(*c.session, [](quick_share::QuickSharePorts& p) {
    p.lan_address = [] { return std::optional<std::string>(); };
    p.open_beacon = []() -> Result<std::shared_ptr<quick_share::QuickBeaconSocket>> {
      return fail(ErrorKind::Transport, "no LAN here");
    };
  });
  c.session->quick_listener_slot().with([&](auto& slot) { slot = l; });
  return made ? *made : nullptr;
}

void BM_QuickShareTypedCodeOverTheMedium(benchmark::State& state) {
  std::uint64_t established = 0, steps = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto pair = std::make_unique<MediumPair>();
    auto ha = std::make_shared<qv::testing::RecordingQuickShareListener>();
    auto hb = std::make_shared<qv::testing::RecordingQuickShareListener>();
    auto qa = quick_of(*pair->a, ha);
    auto qb = quick_of(*pair->b, hb);
    auto card = qa ? qa->show() : Result<pairing::QuickShareCard>(fail(ErrorKind::Internal, "no quick share"));
    settle();
    state.ResumeTiming();
    if (!card || !qb) break;
    auto typed = std::async(std::launch::async, [&] { return qb->begin_from_code(card->numeric_code); });
    (void)pair->run_until([&] { return typed.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    if (!typed.get()) break;
    const auto words_on_both = [&] {
      return ha->read([](auto& h) { return h.words.size() == 1; }) && hb->read([](auto& h) { return h.words.size() == 1; });
    };
    if (!pair->run_until(words_on_both)) break;
    const auto words = hb->read([](auto& h) { return h.words.at(0); });
    (void)qb->confirm_sas(words);
    (void)qa->confirm_sas(words);
    const auto both = [&] {
      return ha->read([](auto& h) { return h.established.size() == 1; }) &&
             hb->read([](auto& h) { return h.established.size() == 1; });
    };
    established += pair->run_until(both);
    steps += pair->steps;
    state.PauseTiming();
    pair.reset();
    settle();
    state.ResumeTiming();
  }
  if (established != std::uint64_t(state.iterations())) state.SkipWithError("a quick share did not complete");
  state.counters["clock_steps"] = benchmark::Counter(double(steps), benchmark::Counter::kAvgIterations);
}

void BM_PairingSasOverTheMediumReference(benchmark::State& state) {
  std::uint64_t paired = 0, steps = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto pair = std::make_unique<MediumPair>();
    const std::string a_key = pair->a->visible_key;
    const auto a_id = pair->a->link->identity().device_id;
    const auto b_id = pair->b->link->identity().device_id;
    settle();
    state.ResumeTiming();
    const auto heard = [&] {
      auto routing = nearby::session_nearby_routing_if_made(*pair->b->session);
      if (!routing) return false;
      for (const auto& row : routing->registry().snapshot())
        if (row.ble_token == a_key && row.ble_addr) return true;
      return false;
    };
    if (!pair->run_until(heard)) break;
    auto pid = pair->b->pairing->begin_pairing_over_ble(a_key);
    if (!pid) break;
    const auto shown = [&] {
      return pair->pa->read([](auto& l) { return l.sas.size() == 1; }) &&
             pair->pb->read([](auto& l) { return l.sas.size() == 1; });
    };
    if (!pair->run_until(shown)) break;
    const auto digits = pair->pb->read([](auto& l) { return l.sas.at(0); });
    (void)pair->b->pairing->confirm_pairing_sas(*pid, digits);
    (void)pair->a->pairing->confirm_pairing_sas(*pid, digits);
    paired += pair->run_until([&] {
      return pair->a->pairing->state()->has_pairing_record(b_id) && pair->b->pairing->state()->has_pairing_record(a_id);
    });
    steps += pair->steps;
    state.PauseTiming();
    pair.reset();
    settle();
    state.ResumeTiming();
  }
  if (paired != std::uint64_t(state.iterations())) state.SkipWithError("a pairing did not complete");
  state.counters["clock_steps"] = benchmark::Counter(double(steps), benchmark::Counter::kAvgIterations);
}

}  // namespace

BENCHMARK(BM_QuickShareTypedCodeOverTheMedium)->MeasureProcessCPUTime()->Iterations(20);
BENCHMARK(BM_PairingSasOverTheMediumReference)->MeasureProcessCPUTime()->Iterations(20);
