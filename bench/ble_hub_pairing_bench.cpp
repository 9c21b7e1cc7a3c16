// Pairing from a pick to verified over the BLE hub: two core sessions whose
// BLE links get radio actors joined to a hub on its Unix socket, as the
// desktop program's do; one picks the other from its sightings, both confirm
// the six digits, and the time runs until both have verified. The reference
// is BM_PairingPrimitivesBare (bench/pairing_bench.cpp): the cryptographic
// operations the pairing needs, run bare in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "ble/actor/radio_handle.h"
#include "ble/sim/hub/hub_platform.h"
#include "ble/sim/hub/hub_server.h"
#include "core/services/pairing/live_pairing_state.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/session/core_session.h"
#include "core/session/nearby_pairing/session_pairing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "core/transports/ble/ble_link.h"

namespace {

namespace ble = qv::ble;

// What one side's pairing reported.
class HubPairingListener final : public qv::pairing::PairingListener {
 public:
  void on_sas_ready(const std::string& id, const std::string&, const std::vector<std::string>& sas) override {
    std::lock_guard l(mu);
    pairing_id = id;
    digits = sas;
  }
  void on_waiting(const std::string&, const std::string&) override {}
  void on_verified(const std::string&, const std::string&) override { verified = true; }
  void on_failed(const std::string&, const qv::pairing::PairingError&) override { failed = true; }
  void on_state_changed(const std::string&, const std::string&) override {}
  std::mutex mu;
  std::string pairing_id;
  std::vector<std::string> digits;
  std::atomic<bool> verified{false}, failed{false};
};

struct HubPairingSide {
  std::shared_ptr<qv::session::CoreSession> core;
  std::shared_ptr<ble::BleLink> link;
  std::shared_ptr<qv::pairing::NearbyPairing> pairing;
  std::shared_ptr<HubPairingListener> listener = std::make_shared<HubPairingListener>();
};

// Polls `pred` for up to 30 s.
template <class P>
bool hub_pairing_wait(P pred) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// A core on `dir` whose link's radio joins the hub at `socket` as `address`,
// with its pairing wired in and BLE control running.
bool open_hub_side(HubPairingSide& side, const std::filesystem::path& dir, const std::filesystem::path& socket,
                   const std::string& address) {
  qv::session::CoreSessionOptions o;
  o.scratch_parent = dir / "scratch";
  o.ble_radio = [socket, address](boost::asio::any_io_executor executor, const qv::WaitClock& clock,
                                  std::weak_ptr<qv::ports::BleRadioReports> reports) -> std::shared_ptr<qv::ports::BleRadio> {
    auto platform = ble::hub::HubGattPlatform::join(socket, address);
    if (!platform) return nullptr;
    ble::actor::RadioOptions ro;
    ro.console = [](std::string_view) {};
    return ble::actor::RadioHandle::create(*platform, std::move(executor), clock, std::move(reports), std::move(ro));
  };
  auto core = qv::session::open_core_session(dir / "data", std::move(o));
  if (!core) return false;
  side.core = *core;
  if (!qv::nearby::session_nearby_routing(*side.core)) return false;
  auto link = qv::pairing::session_ble_link_with_pairing(*side.core);
  if (!link) return false;
  side.link = *link;
  side.pairing = qv::pairing::session_nearby_pairing_if_made(*side.core);
  if (!side.pairing) return false;
  side.pairing->state()->set_pairing_listener(side.listener);
  side.pairing->state()->set_visibility_hook([] { return true; });
  return static_cast<bool>(side.link->start_ble_control("everyone"));
}

void BM_BlePairingPickToVerifiedOverHub(benchmark::State& state) {
  const auto root = std::filesystem::path(QV_BENCH_TMP) / "ble_hub_pairing_bench";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  boost::asio::io_context hub_io;
  auto guard = boost::asio::make_work_guard(hub_io);
  std::thread hub_thread([&] { hub_io.run(); });
  const auto socket = root / "hub.sock";
  auto hub = ble::hub::HubServer::start(hub_io.get_executor(), socket, qv::system_wait_clock());
  if (!hub) {
    state.SkipWithError(hub.error().text.c_str());
  } else {
    int n = 0;
    for (auto _ : state) {
      ++n;
      HubPairingSide a, b;
      const auto dir = root / std::to_string(n);
      if (!open_hub_side(a, dir / "a", socket, "hub-a-" + std::to_string(n)) ||
          !open_hub_side(b, dir / "b", socket, "hub-b-" + std::to_string(n))) {
        state.SkipWithError("a side did not open");
        break;
      }
      const std::string b_token = b.link->identity().visible_key_hex.value_or("");
      // The pick comes once A has sighted B, as a person picks a listed device.
      qv::Result<std::string> pid = std::unexpected(qv::QvError(qv::ErrorKind::Transport, "not sighted"));
      if (!hub_pairing_wait([&] { return (pid = a.pairing->begin_pairing_over_ble(b_token)).has_value(); })) {
        state.SkipWithError("B was never sighted");
        break;
      }
      const auto start = std::chrono::steady_clock::now();
      const auto sas_of = [](HubPairingSide& s) {
        std::lock_guard l(s.listener->mu);
        return s.listener->digits;
      };
      if (!hub_pairing_wait([&] { return !sas_of(a).empty() && !sas_of(b).empty(); })) {
        state.SkipWithError("no digits");
        break;
      }
      (void)b.pairing->confirm_pairing_sas(*pid, sas_of(b));
      (void)a.pairing->confirm_pairing_sas(*pid, sas_of(a));
      if (!hub_pairing_wait([&] { return a.listener->verified && b.listener->verified; })) {
        state.SkipWithError("not verified");
        break;
      }
      state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      (void)a.link->stop_ble_control();
      (void)b.link->stop_ble_control();
    }
    (*hub)->stop();
  }
  guard.reset();
  hub_io.stop();
  hub_thread.join();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_BlePairingPickToVerifiedOverHub)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
