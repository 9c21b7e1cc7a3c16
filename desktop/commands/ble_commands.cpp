// The BLE control-plane commands: the visibility mode the next start applies,
// start and stop, the plane's state, a dial, and a pairing started over BLE.
// Each takes the core's BLE link (made on first use) and calls one of its
// operations; the dial and the pairing start are traced on standard error.
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "core/domain/command_error.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/session/core_session.h"
#include "core/session/nearby_pairing/session_pairing.h"
#include "core/transports/ble/ble_link.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/desktop_shell.h"
#include "desktop/events/ble_discovery_events.h"
#include "desktop/state/core_state.h"

namespace qv::desktop {
namespace detail_ble_commands {

void console(const std::string& text) {
  const std::string line = "[quorvane/ble] " + text + "\n";
  std::fputs(line.c_str(), stderr);
}

// The record's diagnostic form: its name, then code, message and error code.
std::string diagnostic(const QvError& e) {
  const CommandError r = command_error_from_qv_error(e);
  return fmt::format("CommandError {{ code: \"{}\", message: \"{}\", errorCode: {} }}", r.code, r.message,
                     r.errorCode ? "Some(\"" + *r.errorCode + "\")" : std::string("None"));
}

Result<std::shared_ptr<ble::BleLink>> link_of(session::CoreSession& core) {
  return pairing::session_ble_link_with_pairing(core);
}

// true, false, or null (2: not reported since the last start or stop).
std::string_view up_json(std::uint8_t up) { return up == 1 ? "true" : up == 0 ? "false" : "null"; }

Answer set_ble_visible_command(CommandContext& c) {
  auto mode = arg_string(c, "mode");
  if (!mode) return std::unexpected(std::move(mode.error()));
  if (!ble::visibility_mode_from_text(*mode)) {
    return std::unexpected(Rejection::qv(QvError(ErrorKind::InvalidArgument, "unknown ble visibility mode: " + *mode)));
  }
  c.shell.state().ble_visibility.with([&](auto& slot) { slot = *mode; });
  return respond_unit();
}

std::expected<OffloadWork, Rejection> start_ble_control_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  const std::string mode = c.shell.state().ble_visibility.with([](const auto& m) { return m; });
  // A fresh listener each start, so each device is reported anew.
  auto listener = std::make_shared<ShellBleDiscoveryListener>(c.shell.app());
  return OffloadWork([core = std::move(*core), mode, listener, state = c.shell.state_handle()]() -> Answer {
    auto link = link_of(*core);
    if (!link) return std::unexpected(Rejection::qv(std::move(link.error())));
    (*link)->set_ble_discovery_listener(listener);
    state->ble_discovery_listener.with([&](auto& slot) { slot = listener; });
    Status started = (*link)->start_ble_control(mode);
    if (!started) {
      if (started.error().kind == ErrorKind::InvalidArgument && started.error().text.starts_with("ble radio not registered")) {
        (*link)->set_ble_discovery_listener(nullptr);
        state->ble_discovery_listener.with([](auto& slot) { slot.reset(); });
        console("no BLE radio registered — control plane stays off (LAN/server transports unaffected)");
        return std::string(R"({"running":false,"canAdvertise":false})");
      }
      return std::unexpected(Rejection::qv(std::move(started.error())));
    }
    return fmt::format(R"({{"running":true,"canAdvertise":{}}})", (*link)->ble_can_advertise());
  });
}

std::expected<OffloadWork, Rejection> stop_ble_control_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  return OffloadWork([core = std::move(*core), state = c.shell.state_handle()]() -> Answer {
    auto link = link_of(*core);
    if (!link) return std::unexpected(Rejection::qv(std::move(link.error())));
    Status stopped = (*link)->stop_ble_control();
    if (stopped) state->ble_discovery_listener.with([](auto& slot) { slot.reset(); });
    return respond_status(std::move(stopped));
  });
}

Answer ble_plane_state_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  auto link = link_of(**core);
  if (!link) return std::unexpected(Rejection::qv(std::move(link.error())));
  const bool started = (*link)->with_role([](const ble::RoleState* rs) { return rs != nullptr; });
  return fmt::format(R"({{"started":{},"advertising":{},"scanning":{}}})", started,
                     up_json((*link)->is_ble_advertising_up()), up_json((*link)->ble_scanning_up()));
}

Answer ble_begin_connect_command(CommandContext& c) {
  auto device_id = arg_string(c, "deviceId");
  if (!device_id) return std::unexpected(std::move(device_id.error()));
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  console(fmt::format("ble_begin_connect({}): role-gate check (single-role) then radio StopScan/StopAdvertising → Connect",
                      *device_id));
  auto link = link_of(**core);
  Status dialed = link ? (*link)->ble_dial_peer(*device_id, false) : Status(std::unexpected(link.error()));
  if (!dialed) {
    console(fmt::format("ble_begin_connect({}): role gate refused (no dial): {}", *device_id, diagnostic(dialed.error())));
    return std::unexpected(Rejection::qv(std::move(dialed.error())));
  }
  console(fmt::format("ble_begin_connect({}): role gate OK — issued StopScan/StopAdvertising + Connect to the radio",
                      *device_id));
  return respond_unit();
}

std::expected<OffloadWork, Rejection> begin_pairing_over_ble_command(CommandContext& c) {
  auto device_id = arg_string(c, "deviceId");
  if (!device_id) return std::unexpected(std::move(device_id.error()));
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  console(fmt::format("begin_pairing_over_ble(token={}): starting SAS pairing (resolve freshest addr → build sender engine "
                      "→ stash pending → dial)",
                      *device_id));
  return OffloadWork([core = std::move(*core), id = std::move(*device_id)]() -> Answer {
    auto started = [&]() -> Result<std::string> {
      auto link = link_of(*core);
      if (!link) return std::unexpected(std::move(link.error()));
      auto p = pairing::session_nearby_pairing(*core);
      if (!p) return std::unexpected(std::move(p.error()));
      return (*p)->begin_pairing_over_ble(id);
    }();
    if (!started) {
      console(fmt::format("begin_pairing_over_ble({}): dial failed — pending pairing rolled back: {}", id,
                          diagnostic(started.error())));
      return std::unexpected(Rejection::qv(std::move(started.error())));
    }
    console(fmt::format("begin_pairing_over_ble({}): pending pairing stashed + dialing (pairing_id={})", id, *started));
    return respond_string(*started);
  });
}

}  // namespace detail_ble_commands

void install_ble_commands(CommandTable& t) {
  using namespace detail_ble_commands;
  t.sync(CommandId::set_ble_visible, set_ble_visible_command);
  t.async(CommandId::start_ble_control, start_ble_control_command);
  t.async(CommandId::stop_ble_control, stop_ble_control_command);
  t.sync(CommandId::ble_plane_state, ble_plane_state_command);
  t.sync(CommandId::ble_begin_connect, ble_begin_connect_command);
  t.async(CommandId::begin_pairing_over_ble, begin_pairing_over_ble_command);
}

}  // namespace qv::desktop
