// The BLE link's costs: a line's round trip between two cores' links over
// the simulated medium at MTU 517 (framed, routed, reassembled both ways),
// against the same lines through an in-process pair of line channels (the
// reference, measured in the same run around the timed loop; the counter
// `times_reference` is the link's time over the reference's, target: at most
// 3); the same round trip with the radio actor over the GATT-level simulation
// as each core's radio, against the direct radio in the same run (target: at
// most 1.5x); and
// sightings poured into one core at 5,000 a second (target: under 10 % of
// one core, memory flat). The medium adds no latency, so the real clock
// only paces the links' own sweeps.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ble/actor/radio_handle.h"
#include "ble/sim/sim_gatt.h"
#include "ble/sim/sim_medium.h"
#include "ble/sim/sim_radio.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/platform/runtime/task_list.h"
#include "core/session/ble/session_ble_link.h"
#include "core/transports/ble/ble_link.h"
#include "core/wires/ble/advert_beacon.h"
#include "core/platform/wait_clock.h"
#include "bench/median.h"

namespace {

namespace ble = qv::ble;

std::string blb_line(std::size_t n) {
  std::string s(n, 'x');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

// Keeps the link the inbound side's dispatcher is handed.
class BlbKeep final : public ble::ControlLineReceiver {
 public:
  void take_control_link(ble::LinkHandoff link) override {
    std::lock_guard l(mu);
    kept = std::move(link);
  }
  std::mutex mu;
  std::optional<ble::LinkHandoff> kept;
};

struct BlbCore {
  std::shared_ptr<qv::SafeRuntime> runtime = *qv::SafeRuntime::create();
  qv::TaskList tasks;
  std::shared_ptr<ble::BleLink> link;
  std::shared_ptr<qv::ports::BleRadio> radio;
  std::shared_ptr<BlbKeep> keep = std::make_shared<BlbKeep>();
  std::shared_ptr<ble::SessionBleDiscovery> discovery = std::make_shared<ble::SessionBleDiscovery>(nullptr);

  // `actor`: the radio actor over the GATT-level simulation, else the direct radio.
  BlbCore(ble::sim::SimMedium& medium, const qv::WaitClock& clock, const std::string& address,
          const std::string& token, bool actor = false) {
    ble::BleLinkDeps deps;
    deps.runtime = runtime;
    deps.tasks = &tasks;
    deps.context = std::make_shared<ble::BleContext>(ble::BleTimings{}, &clock);
    deps.identity.visible_key_hex = token;
    deps.identity.seal_salt_hex = std::string(32, '0');
    deps.discovery = discovery;
    deps.receivers.dispatcher = keep;
    link = ble::BleLink::create(std::move(deps));
    const std::weak_ptr<qv::ports::BleRadioReports> reports(link);
    if (actor) {
      ble::actor::RadioOptions o;
      o.disable_adapter = false;
      o.console = [](std::string_view) {};
      radio = ble::actor::RadioHandle::create(ble::sim::add_gatt_station(medium, address), runtime->executor(), clock,
                                              reports, std::move(o));
    } else {
      radio = medium.add_radio(address, runtime->executor(), reports);
    }
    link->set_ble_radio(radio);
    (void)link->start_ble_control("everyone");
  }
  ~BlbCore() {
    tasks.abort_all();
    link.reset();
  }
};

template <class P>
bool blb_wait(P pred) {
  for (int i = 0; i < 5000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return pred();
}

// The reference's round trip: `line` to B and back through two in-process
// line channels, each read on a runtime as the link's readers are.
struct BlbChannelPair {
  std::shared_ptr<qv::SafeRuntime> rt_a = *qv::SafeRuntime::create();
  std::shared_ptr<qv::SafeRuntime> rt_b = *qv::SafeRuntime::create();
  std::shared_ptr<ble::LineChannel> to_a = std::make_shared<ble::LineChannel>();
  std::shared_ptr<ble::LineChannel> to_b = std::make_shared<ble::LineChannel>();
  void round_trip(const std::string& line) {
    to_b->send(line);
    auto got = rt_b->block_on(to_b->recv());
    to_a->send(std::move(**got));
    auto back = rt_a->block_on(to_a->recv());
    benchmark::DoNotOptimize(back);
  }
  // Seconds per round trip over `n` of them.
  double seconds_per_round_trip(const std::string& line, int n) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) round_trip(line);
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    return d.count() / n;
  }
};

void blb_line_round_trip(benchmark::State& state, bool actor) {
  const qv::WaitClock& clock = qv::system_wait_clock();
  auto medium = ble::sim::SimMedium::create(clock);
  medium->set_link_mtu("A", "B", 517);
  {
    BlbCore a(*medium, clock, "A", "0101010101010101", actor);
    BlbCore b(*medium, clock, "B", "0202020202020202", actor);
    const std::string line = blb_line(static_cast<std::size_t>(state.range(0)));
    // A dial reaches only a radio this one has heard.
    if (!blb_wait([&] { return a.discovery->visible_key_of("B").has_value(); }) ||
        !a.link->ble_dial_peer("B", false) ||
        !blb_wait([&] { return a.link->conn_peer_compat("B") && b.link->conn_peer_compat("A"); })) {
      state.SkipWithError("the link did not come up");
      return;
    }
    auto raw_a = a.link->ble_raw_conn_for("B");
    (void)a.link->write_line(*raw_a, R"({"type":"session-hello","sessionId":"bench"})");
    if (!blb_wait([&] {
          std::lock_guard l(b.keep->mu);
          return b.keep->kept.has_value();
        })) {
      state.SkipWithError("the link was not handed over");
      return;
    }
    auto raw_b = b.keep->kept->raw;
    // The reference runs in this run too, before and after, on a machine in
    // the same state; its faster figure counts.
    BlbChannelPair reference;
    double ref = reference.seconds_per_round_trip(line, 500);
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
      (void)a.link->write_line(*raw_a, line);
      auto got = b.runtime->block_on(raw_b->recv_line());
      (void)b.link->write_line(*raw_b, **got);
      auto back = a.runtime->block_on(raw_a->recv_line());
      benchmark::DoNotOptimize(back);
    }
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    ref = std::min(ref, reference.seconds_per_round_trip(line, 500));
    state.SetItemsProcessed(state.iterations());
    state.counters["times_reference"] = d.count() / static_cast<double>(state.iterations()) / ref;
    for (const char* r : {"A", "B"}) {
      if (actor) {
        ble::sim::remove_gatt_station(*medium, r, false);
      } else {
        medium->remove_radio(r, false);
      }
    }
  }
}

void BM_BleLineRoundTripOverMedium517(benchmark::State& state) { blb_line_round_trip(state, false); }
BENCHMARK(BM_BleLineRoundTripOverMedium517)->Arg(1024)->Arg(16384)->Unit(benchmark::kMicrosecond);

void BM_BleLineRoundTripOverActor517(benchmark::State& state) { blb_line_round_trip(state, true); }
BENCHMARK(BM_BleLineRoundTripOverActor517)->Arg(1024)->Arg(16384)->Unit(benchmark::kMicrosecond);

// The reference: the same lines through two in-process line channels, each
// read on a runtime as the link's readers are.
void BM_BleLineRoundTripChannelPair(benchmark::State& state) {
  BlbChannelPair pair;
  const std::string line = blb_line(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) pair.round_trip(line);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BleLineRoundTripChannelPair)->Arg(1024)->Arg(16384)->Unit(benchmark::kMicrosecond);

// Two cores linked over one medium at MTU 517, either radio, ready for lines.
struct BlbLinkedPair {
  std::shared_ptr<ble::sim::SimMedium> medium;
  std::optional<BlbCore> a, b;
  std::shared_ptr<qv::ports::BleRawConnection> raw_a;
  std::shared_ptr<ble::BleRawConn> raw_b;
  bool actor;
  BlbLinkedPair(const qv::WaitClock& clock, bool on_actor)
      : medium(ble::sim::SimMedium::create(clock)), actor(on_actor) {
    medium->set_link_mtu("A", "B", 517);
    a.emplace(*medium, clock, "A", "0101010101010101", actor);
    b.emplace(*medium, clock, "B", "0202020202020202", actor);
  }
  bool up() {
    if (!blb_wait([&] { return a->discovery->visible_key_of("B").has_value(); }) || !a->link->ble_dial_peer("B", false) ||
        !blb_wait([&] { return a->link->conn_peer_compat("B") && b->link->conn_peer_compat("A"); })) {
      return false;
    }
    raw_a = a->link->ble_raw_conn_for("B");
    if (!raw_a) return false;
    (void)a->link->write_line(*raw_a, R"({"type":"session-hello","sessionId":"bench"})");
    if (!blb_wait([&] {
          std::lock_guard l(b->keep->mu);
          return b->keep->kept.has_value();
        })) {
      return false;
    }
    raw_b = b->keep->kept->raw;
    return true;
  }
  // Seconds per round trip over `n` of them.
  double seconds_per_round_trip(const std::string& line, int n) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      (void)a->link->write_line(*raw_a, line);
      auto got = b->runtime->block_on(raw_b->recv_line());
      (void)b->link->write_line(*raw_b, **got);
      auto back = a->runtime->block_on(raw_a->recv_line());
      benchmark::DoNotOptimize(back);
    }
    const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    return d.count() / n;
  }
  ~BlbLinkedPair() {
    raw_a.reset();
    raw_b.reset();
    for (const char* r : {"A", "B"}) {
      if (actor) {
        ble::sim::remove_gatt_station(*medium, r, false);
      } else {
        medium->remove_radio(r, false);
      }
    }
    a.reset();
    b.reset();
  }
};

// The actor over the GATT-level simulation against the direct radio, both
// linked in this run and taking turns in batches of 20 round trips (the
// order swapped every batch), so the machine's load falls on both alike;
// `times_direct` is the ratio of their median batches (target: at most 1.5).
void BM_BleLineRoundTripActorAgainstDirect(benchmark::State& state) {
  const qv::WaitClock& clock = qv::system_wait_clock();
  const std::string line = blb_line(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    BlbLinkedPair direct(clock, false), actor(clock, true);
    if (!direct.up() || !actor.up()) {
      state.SkipWithError("a link did not come up");
      break;
    }
    std::vector<double> on_direct, on_actor;
    for (int i = 0; i < 5 + 61; ++i) {
      const bool direct_first = i % 2 == 0;
      const double x = (direct_first ? direct : actor).seconds_per_round_trip(line, 20);
      const double y = (direct_first ? actor : direct).seconds_per_round_trip(line, 20);
      if (i < 5) continue;  // warm-up
      on_direct.push_back(direct_first ? x : y);
      on_actor.push_back(direct_first ? y : x);
    }
    state.counters["direct_us"] = qv::bench::median_of(on_direct) * 1e6;
    state.counters["actor_us"] = qv::bench::median_of(on_actor) * 1e6;
    state.counters["times_direct"] = qv::bench::median_of(on_actor) / qv::bench::median_of(on_direct);
  }
}
BENCHMARK(BM_BleLineRoundTripActorAgainstDirect)->Arg(1024)->Arg(16384)->Arg(65536)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

double blb_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
long blb_rss_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Sightings of 200 devices, round after round, into one core's sighting entry.
void BM_BleSightingsIntoOneCore(benchmark::State& state) {
  const qv::WaitClock& clock = qv::system_wait_clock();
  auto medium = ble::sim::SimMedium::create(clock);
  BlbCore a(*medium, clock, "A", "0101010101010101");
  std::vector<std::string> keys;
  for (int i = 0; i < 200; ++i) keys.push_back("peer-" + std::to_string(i));
  const auto beacon = qv::wires::encode_advert_beacon(qv::wires::BeaconForm::Identity, false, qv::wires::BleToken{7});
  std::size_t n = 0;
  const double cpu0 = blb_cpu_seconds();
  long rss_mid = 0;
  for (auto _ : state) {
    a.link->ble_sighting(keys[n % keys.size()], qv::crypto::ByteView(beacon), -60);
    if (++n == 100'000) rss_mid = blb_rss_kib();
  }
  const double cpu = blb_cpu_seconds() - cpu0;
  state.SetItemsProcessed(state.iterations());
  // The share of one core that 5,000 sightings a second take.
  state.counters["core_share_at_5000_per_s"] = cpu / static_cast<double>(n) * 5000.0;
  if (rss_mid) state.counters["rss_growth_kib_after_100k"] = static_cast<double>(blb_rss_kib() - rss_mid);
  medium->remove_radio("A", false);
}
BENCHMARK(BM_BleSightingsIntoOneCore)->Iterations(400'000)->Unit(benchmark::kNanosecond);

}  // namespace
