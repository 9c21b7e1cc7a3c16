// The delegate's creation, its command table and the power states of the
// two managers.
#include "ble/actor/radio_delegate.h"

#include <cstdio>

#include <fmt/format.h>

#include "ble/actor/radio_log.h"
#include "core/obs/log.h"

namespace qv::ble::actor {

RadioConsole stderr_console() {
  return [](std::string_view line) {
    const std::string out = fmt::format("[quorvane/ble] {}\n", line);
    std::fwrite(out.data(), 1, out.size(), stderr);
  };
}

ports::RadioAvail phase_of(gatt::ManagerState s) {
  switch (s) {
    case gatt::ManagerState::Unsupported: return ports::RadioAvail::NoApi;
    case gatt::ManagerState::Unauthorized: return ports::RadioAvail::Denied;
    case gatt::ManagerState::PoweredOn: return ports::RadioAvail::Available;
    default: return ports::RadioAvail::Off;
  }
}

std::string_view manager_state_name(gatt::ManagerState s) {
  switch (s) {
    case gatt::ManagerState::Unknown: return "Unknown";
    case gatt::ManagerState::Resetting: return "Resetting";
    case gatt::ManagerState::Unsupported: return "Unsupported";
    case gatt::ManagerState::Unauthorized: return "Unauthorized";
    case gatt::ManagerState::PoweredOff: return "PoweredOff";
    case gatt::ManagerState::PoweredOn: return "PoweredOn";
  }
  return "Other";
}

RadioDelegate::RadioDelegate(std::shared_ptr<gatt::GattPlatform> platform, gatt::RadioQueue queue,
                             const WaitClock& clock, std::weak_ptr<ports::BleRadioReports> reports,
                             RadioOptions options)
    : platform_(std::move(platform)),
      queue_(std::move(queue)),
      clock_(clock),
      reports_(std::move(reports)),
      timings_(options.timings),
      disabled_(options.disable_adapter.value_or(ports::ble_adapter_disabled())),
      console_(options.console ? std::move(options.console) : stderr_console()) {}

void RadioDelegate::print(std::string_view line) { console_(line); }

void RadioDelegate::run(ports::RadioCommand cmd) {
  using T = ports::RadioCommandTag;
  switch (cmd.tag) {
    case T::StartAdvertising: start_advertising(std::move(cmd.bytes)); break;
    case T::StopAdvertising: stop_advertising(); break;
    case T::StartScan: start_scan(); break;
    case T::StopScan: stop_scan(); break;
    case T::Connect: connect_command(cmd.key, cmd.generation); break;
    case T::Disconnect:
      if (!central_disconnect(cmd.key)) peripheral_disconnect(cmd.key);
      break;
    case T::ReleasePeripheral: release_peripheral(cmd.key); break;
    case T::ReleaseCentral: release_central(cmd.key); break;
    case T::Send:
      if (!central_send(cmd.key, cmd.bytes)) peripheral_send(cmd.key, std::move(cmd.bytes));
      break;
    case T::DialTimedOut: dial_timed_out(cmd.key, cmd.generation); break;
    case T::DisconnectTimedOut: disconnect_timed_out(cmd.key, cmd.generation); break;
    case T::ProbeServedCentrals: probe_served_centrals(); break;
    case T::ProbeCentralLinks: probe_central_links(); break;
  }
}

void RadioDelegate::central_state(gatt::ManagerState s) {
  const ports::RadioAvail p = phase_of(s);
  const bool powered_on = s == gatt::ManagerState::PoweredOn;
  log::debug(kRadioTarget, "CBManagerState edge",
             {{"role", "central"}, {"state", manager_state_name(s)}, {"phase", ports::radio_avail_name(p)}});
  print(fmt::format("{} state: powered_on={} ({})", platform_->name(), powered_on, ports::radio_avail_name(p)));
  {
    std::lock_guard lock(phase_mu);
    phase = p;
  }
  CentralPlan plan;
  if (powered_on) {
    plan = central_power_edge(p);
  } else {
    central_power_loss();
    plan = central_power_edge(p);
  }
  report([&](auto& r) { r.ble_caps_and_phase(ports::RadioCaps{}, p); });
  run_plan(plan);
  scan_report();
}

void RadioDelegate::peripheral_state(gatt::ManagerState s) {
  const bool powered_on = s == gatt::ManagerState::PoweredOn;
  log::debug(kRadioTarget, "CBManagerState edge",
             {{"role", "peripheral"}, {"phase", ports::radio_avail_name(phase_of(s))}});
  print(fmt::format("{} peripheral manager state: powered_on={}", platform_->name(), powered_on));
  if (powered_on) {
    if (pending_beacon_ && peripheral_created_) {
      publish_control_service();
      advertise_pending_beacon();
    }
    return;
  }
  peripheral_power_loss();
}

}  // namespace qv::ble::actor
