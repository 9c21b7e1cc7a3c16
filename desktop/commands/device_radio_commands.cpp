// The device and radio commands that need the core: register_peer_phase_listener
// (the peer-phase queue and its replay), retry_connect (a BLE re-dial the
// user asks for) and unpair_device (the user's verified unpair). local_radios
// lives with the storage commands.
#include "desktop/commands/device_radio_commands.h"

#include <fmt/format.h>

#include "core/domain/sm/peer_phase_queue.h"
#include "core/domain/sm/peer_transfer_table.h"
#include "core/domain/sm/table_output.h"
#include "core/services/sessions/core_road/session_services.h"
#include "core/session/ble/session_ble_link.h"
#include "core/session/core_session.h"
#include "core/session/pair_state/session_pair_state.h"
#include "core/transports/ble/ble_link.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/desktop_shell.h"
#include "desktop/events/peer_phase_events.h"

namespace qv::desktop {

Status retry_connect_body(const std::shared_ptr<ble::BleLink>& link, std::string_view device_key) {
  if (!link || !link->may_dial_peer(device_key)) {
    return fail(ErrorKind::InvalidArgument, fmt::format("retry_connect: '{}' is not a device we may dial", device_key));
  }
  link->reconnect_peer_reset(device_key);
  link->arm_auto_reconnect(device_key);
  return {};
}

void replay_peer_phases(session::CoreSession& core) {
  sessions::session_services(core)->peer_transfer()->replay_phases();
  if (auto link = ble::session_ble_link(core)) {
    sm::TableOutput out;
    link->with_role([&](const ble::RoleState* roles) {
      if (roles) roles->table.replay_link_states(out);
    });
    out.flush();
  }
}

namespace {

Answer register_peer_phase_listener_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  auto listener = std::make_shared<ShellPeerPhaseListener>(c.shell.app());
  auto [sender, receiver] = sm::make_peer_phase_queue();
  // The earlier queue's sender leaves the slot here, which ends its reader.
  sm::set_peer_phase_listener(std::move(sender));
  replay_peer_phases(**core);
  // The reader waits on the queue, so it runs on a thread of its own rather
  // than hold a worker of the core's runtime.
  auto started = c.shell.options().start_thread(
      "qv-peer-phase", [receiver = std::move(receiver), listener]() mutable {
        while (auto event = receiver.receive()) sm::deliver_peer_phase(*event, *listener);
      });
  if (!started) return std::unexpected(Rejection::qv(std::move(started.error())));
  return respond_unit();
}

std::expected<OffloadWork, Rejection> retry_connect_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  auto key = arg_string(c, "deviceKey");
  if (!key) return std::unexpected(std::move(key.error()));
  return OffloadWork([core = *core, key = std::move(*key)]() -> Answer {
    if (auto s = retry_connect_body(ble::session_ble_link(*core), key); !s) {
      return std::unexpected(Rejection::qv(std::move(s.error())));
    }
    return respond_unit();
  });
}

std::expected<OffloadWork, Rejection> unpair_device_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  auto id = arg_string(c, "deviceId");
  if (!id) return std::unexpected(std::move(id.error()));
  // The unpair writes pairings.bin and may write the notice on the link.
  return OffloadWork([core = *core, id = std::move(*id)]() -> Answer {
    pair_state::session_unpair_device(*core, id);
    return respond_unit();
  });
}

}  // namespace

void install_device_radio_commands(CommandTable& t) {
  t.sync(CommandId::register_peer_phase_listener, register_peer_phase_listener_command);
  t.async(CommandId::retry_connect, retry_connect_command);
  t.async(CommandId::unpair_device, unpair_device_command);
}

}  // namespace qv::desktop
