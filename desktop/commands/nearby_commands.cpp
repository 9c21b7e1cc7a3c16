// The nearby listeners' registration, the nearby visibility and scan commands
// and list_unified_devices: each takes the core and calls one operation of the
// session's nearby routing.
#include <memory>

#include "core/domain/crypto/hex.h"
#include "core/identity/key_id.h"
#include "core/identity/keystore/keystore_access.h"
#include "core/identity/views/device_views.h"
#include "core/services/discovery/ble_identity_token.h"
#include "core/services/discovery/unified_registry.h"
#include "core/services/pairing/nearby_pairing.h"
#include "core/services/pairing/quick_share_listener.h"
#include "core/session/core_session.h"
#include "core/session/nearby_pairing/session_pairing.h"
#include "core/session/nearby_routing/nearby_routing.h"
#include "core/session/nearby_routing/session_nearby.h"
#include "desktop/commands/command_context.h"
#include "desktop/commands/command_install_internal.h"
#include "desktop/commands/desktop_shell.h"
#include "desktop/events/device_list_events.h"
#include "desktop/events/nearby_events.h"
#include "desktop/events/pairing_events.h"
#include "desktop/state/core_calls.h"

namespace qv::desktop {
namespace {

constexpr std::string_view kNearbyScanNotRunning = "nearby scan not running: start the Nearby scan first";

// The pairing, visibility and quick-share listeners, each in its core slot.
Answer register_nearby_listeners_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  if (auto p = pairing::session_nearby_pairing(**core)) {
    (*p)->state()->set_pairing_listener(std::make_shared<ShellPairingListener>(c.shell.app()));
  }
  auto visibility = std::make_shared<ShellVisibilityListener>(c.shell.app());
  nearby::set_session_visibility_listener(**core, visibility);
  c.shell.state().nearby_visibility_listener.with([&](auto& slot) { slot = visibility; });
  auto quick = std::make_shared<ShellQuickShareListener>(c.shell.app());
  (*core)->quick_listener_slot().with([&](auto& slot) { slot = quick; });
  return respond_unit();
}

// This device's nearby identity, or the key store's refusal.
Result<identity::LocalSessionIdentity> nearby_own_identity(session::CoreSession& core) {
  return identity::local_device_identity(core.identity_context());
}

Answer get_nearby_device_id_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  auto id = nearby_own_identity(**core);
  if (!id) return std::unexpected(Rejection::qv(std::move(id.error())));
  return respond_string(identity::key_id_hex(id->device_public));
}

Answer get_nearby_tls_fingerprint_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  auto id = nearby_own_identity(**core);
  if (!id) return std::unexpected(Rejection::qv(std::move(id.error())));
  return respond_string(crypto::hex_lower(id->tls_fingerprint));
}

// The token this device's beacon carries; null without a nearby identity.
std::expected<OffloadWork, Rejection> local_visible_code_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  return OffloadWork([core = std::move(*core)]() -> Answer {
    auto id = nearby_own_identity(*core);
    if (!id) return respond_opt_string(std::nullopt);
    return respond_string(discovery::ble_identity_token_hex(id->device_public));
  });
}

Answer nearby_is_visible_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  // A device without a nearby identity answers the key store's error, never false.
  if (auto id = identity::keystore_nearby_identity((*core)->keystore()); !id) {
    return std::unexpected(Rejection::qv(std::move(id.error())));
  }
  const auto routing = nearby::session_nearby_routing_if_made(**core);
  return respond_bool(routing && routing->nearby_visible());
}

Answer nearby_is_discovering_command(CommandContext& c) {
  auto core = session_handle(c.shell.state());
  if (!core) return respond_bool(false);
  const auto routing = nearby::session_nearby_routing_if_made(*core);
  return respond_bool(routing && routing->is_nearby_discovering());
}

std::expected<OffloadWork, Rejection> nearby_set_visible_command(CommandContext& c) {
  auto visible = arg_bool(c, "visible");
  if (!visible) return std::unexpected(std::move(visible.error()));
  auto timeout = u32_arg(c, "timeoutSecs");
  if (!timeout) return std::unexpected(std::move(timeout.error()));
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  return OffloadWork([core = std::move(*core), visible = *visible, timeout = *timeout]() -> Answer {
    auto routing = nearby::session_nearby_routing(*core);
    if (!routing) return std::unexpected(Rejection::qv(std::move(routing.error())));
    return respond_status((*routing)->nearby_visibility_advert(visible, timeout));
  });
}

std::expected<OffloadWork, Rejection> nearby_start_discovery_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  auto listener = std::make_shared<ShellNearbyDiscoveryListener>(c.shell.app());
  c.shell.state().nearby_discovery_listener.with([&](auto& slot) { slot = listener; });
  return OffloadWork([core = std::move(*core), listener = std::move(listener)]() -> Answer {
    auto routing = nearby::session_nearby_routing(*core);
    if (!routing) return std::unexpected(Rejection::qv(std::move(routing.error())));
    (*routing)->set_shell_nearby_listener(listener);
    return respond_status((*routing)->start_nearby_discovery());
  });
}

std::expected<OffloadWork, Rejection> nearby_stop_discovery_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  return OffloadWork([core = std::move(*core), state = c.shell.state_handle()]() -> Answer {
    if (auto routing = nearby::session_nearby_routing_if_made(*core)) routing->stop_nearby_discovery();
    // The core keeps its listener; only the shell's second reference goes.
    state->nearby_discovery_listener.with([](auto& slot) { slot.reset(); });
    return respond_unit();
  });
}

std::expected<OffloadWork, Rejection> nearby_rescan_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  return OffloadWork([core = std::move(*core)]() -> Answer {
    const auto routing = nearby::session_nearby_routing_if_made(*core);
    if (!routing) {
      return std::unexpected(Rejection::qv(QvError(ErrorKind::InvalidArgument, std::string(kNearbyScanNotRunning))));
    }
    auto wait = routing->rescan_nearby();
    if (!wait) return std::unexpected(Rejection::qv(std::move(wait.error())));
    return std::to_string(*wait);
  });
}

Answer list_unified_devices_command(CommandContext& c) {
  auto core = current_core(c.shell);
  if (!core) return std::unexpected(std::move(core.error()));
  const auto routing = nearby::session_nearby_routing_if_made(**core);
  if (!routing) return std::string("[]");
  return unified_rows_json(routing->registry().snapshot(), &(*core)->peer_compat());
}

}  // namespace

void install_nearby_commands(CommandTable& t) {
  t.sync(CommandId::register_nearby_listeners, register_nearby_listeners_command);
  t.sync(CommandId::is_nearby_visible, nearby_is_visible_command);
  t.sync(CommandId::get_nearby_device_id, get_nearby_device_id_command);
  t.sync(CommandId::get_nearby_tls_fingerprint, get_nearby_tls_fingerprint_command);
  t.async(CommandId::local_visible_code, local_visible_code_command);
  t.sync(CommandId::is_nearby_discovering, nearby_is_discovering_command);
  t.async(CommandId::set_nearby_visible, nearby_set_visible_command);
  t.async(CommandId::start_nearby_discovery, nearby_start_discovery_command);
  t.async(CommandId::stop_nearby_discovery, nearby_stop_discovery_command);
  t.async(CommandId::rescan_nearby, nearby_rescan_command);
  t.sync(CommandId::list_unified_devices, list_unified_devices_command);
}

}  // namespace qv::desktop
