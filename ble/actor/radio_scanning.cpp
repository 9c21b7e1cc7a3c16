// Central scanning and sightings: the scan the core wants, the plan of
// central-manager steps, the table of peripherals heard this session, and
// the rule that restarts a scan after every dial.
#include <algorithm>

#include <fmt/format.h>

#include "ble/actor/folded_beacon.h"
#include "ble/actor/radio_delegate.h"
#include "ble/actor/radio_log.h"
#include "core/obs/log.h"

namespace qv::ble::actor {

namespace {
constexpr std::size_t kMaxSightings = 256;
bool no_real_rssi(int rssi) { return rssi == -127 || rssi == 0 || rssi == 127; }
}  // namespace

bool RadioDelegate::ensure_central() {
  if (central_created_) return true;
  if (disabled_) return false;
  // Set before the call, so a re-entry during creation does not create a second manager.
  central_created_ = true;
  print(fmt::format("{} central manager created (central role only)", platform_->name()));
  platform_->create_central();
  return true;
}

void RadioDelegate::start_scan() {
  ensure_central();
  // The wish is kept apart from the running state: with the central unavailable no step is
  // planned, and central_power_edge starts the scan once power is back.
  scan_wanted_ = true;
  CentralPlan plan;
  if (!central_unavailable_ && !scan_running_) {
    scan_running_ = true;
    plan.push_back({CentralEffect::StartScan, {}});
  }
  run_plan(plan);
  scan_report();
}

void RadioDelegate::stop_scan() {
  scan_wanted_ = false;
  CentralPlan plan;
  if (scan_running_) {
    scan_running_ = false;
    plan.push_back({CentralEffect::StopScan, {}});
  }
  run_plan(plan);
}

// Runs the steps in order. A DialFailed step re-enters this function with the plan from
// settle_scan, which holds only scan steps, so the nesting ends there.
void RadioDelegate::run_plan(const CentralPlan& plan) {
  for (const auto& e : plan) {
    switch (e.tag) {
      case CentralEffect::StartScan:
        if (!ensure_central()) break;
        print("start_scan (begin LE discovery)");
        platform_->scan(true);
        break;
      case CentralEffect::StopScan:
        if (!central_created_) break;
        print("stop_scan");
        platform_->stop_scan();
        break;
      case CentralEffect::Connect: effect_connect(e.peer); break;
      case CentralEffect::DialFailed: effect_dial_failed(e.peer); break;
    }
  }
}

void RadioDelegate::effect_dial_failed(const std::string& peer) {
  run_plan(settle_scan());
  report([&](auto& r) { r.ble_on_dial_failed(peer); });
}

CentralPlan RadioDelegate::settle_scan() {
  deferred_dial_.reset();
  // Restarts only a scan that is both wanted and running. scan_running_ stays true throughout, as
  // the stop and the start go out in one plan.
  if (!scan_wanted_ || !scan_running_) return {};
  log::debug(kRadioTarget,
             "a dial settled while a scan was already running — the scan was started over a pending connect, so "
             "restarting it");
  return {{CentralEffect::StopScan, {}}, {CentralEffect::StartScan, {}}};
}

CentralPlan RadioDelegate::central_power_edge(ports::RadioAvail p) {
  state_known_ = true;
  central_unavailable_ = p != ports::RadioAvail::Available;
  CentralPlan plan;
  if (central_unavailable_) {
    // The scan is marked as ended without a StopScan step; the mark lets the next power-up start
    // it again.
    scan_running_ = false;
    if (deferred_dial_) plan.push_back({CentralEffect::DialFailed, *std::exchange(deferred_dial_, std::nullopt)});
    return plan;
  }
  if (scan_wanted_ && !scan_running_) {
    scan_running_ = true;
    plan.push_back({CentralEffect::StartScan, {}});
  }
  // The exchange empties the slot, so a deferred dial is handed on once, as a failure on power
  // loss or as a connect here. With a scan wanted, the plan is StartScan, then Connect.
  if (deferred_dial_) plan.push_back({CentralEffect::Connect, *std::exchange(deferred_dial_, std::nullopt)});
  return plan;
}

void RadioDelegate::scan_report() {
  // Silent until a power state has arrived, so a start made before that is not reported as
  // refused.
  if (!scan_wanted_ || !state_known_) return;
  const bool running = scan_running_;
  if (running) {
    log::debug(kRadioTarget, "the platform reports a scan is running");
  }
  report([&](auto& r) { r.ble_scan(running ? ports::ScanReport::Running : ports::ScanReport::Refused); });
}

void RadioDelegate::discovered(const std::string& peer, const gatt::AdvertData& advert, int rssi) {
  auto beacon = sighting_beacon(advert);
  if (!beacon) return;
  // Recorded before the signal strength is judged: a peer with no usable reading enters the table,
  // though the core hears no sighting.
  record_sighting(peer);
  if (no_real_rssi(rssi)) return;
  report([&](auto& r) { r.ble_sighting(peer, crypto::ByteView(*beacon), rssi); });
}

void RadioDelegate::record_sighting(const std::string& peer) {
  sightings_[peer] = true;
  // Each peer appears once in recency_, oldest sighting at the front. When a 257th peer arrives,
  // the front one is evicted, or moved to the back if it has a link and the next one tried.
  if (auto it = std::find(recency_.begin(), recency_.end(), peer); it != recency_.end()) recency_.erase(it);
  recency_.push_back(peer);
  while (sightings_.size() > kMaxSightings && !recency_.empty()) {
    std::string oldest = recency_.front();
    recency_.pop_front();
    if (find_link(oldest)) {
      recency_.push_back(std::move(oldest));  // a peer we hold a link to stays dialable
      continue;
    }
    sightings_.erase(oldest);
  }
}

}  // namespace qv::ble::actor
