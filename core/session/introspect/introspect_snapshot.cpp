#include "core/session/introspect/introspect_snapshot.h"

#include <nlohmann/json.hpp>

#include "core/domain/sm/peer_transfer_table.h"
#include "core/domain/sm/radio_avail_table.h"
#include "core/obs/metrics.h"
#include "core/obs/snapshot/snapshot_names.h"
#include "core/obs/snapshot/snapshot_values.h"
#include "core/platform/peer_wifi/peer_wifi_registry.h"
#include "core/session/introspect/introspect_core_view.h"
#include "core/session/introspect/introspect_providers.h"

namespace qv::introspect {

namespace snap = obs::snapshot;

nlohmann::json introspect_snapshot(const IntrospectCoreView& core, const IntrospectPlatform& platform) {
  const Clock& clock = platform.clock ? *platform.clock : system_clock();
  const IntrospectProviders& providers = core.introspect_providers();

  // The order below is also the order in which locks are taken; every lock is
  // released before the next step starts.
  nlohmann::json doc = nlohmann::json::object();
  doc["name"] = snap::kDocumentName;
  doc["version"] = snap::kDocumentVersion;
  doc["device_id"] = snap::short_id_or_null(core.current_device_id());

  const std::uint64_t pair_state_now = clock.mono_ms();
  nlohmann::json services = nlohmann::json::object();
  services[snap::kPairState] = pair_state_section(providers.pair_state.read(pair_state_now), pair_state_now);
  services[snap::kNearbyPairing] = nearby_pairing_section(providers.nearby_pairing.read());
  services[snap::kControlSeal] = control_seal_section(core.boot_seal_salt(), providers.control_seal.read());
  services[snap::kControlLadder] = control_ladder_section(providers.control_ladder.read());
  services[snap::kBleWire] = ble_wire_section(providers.ble_wire.read());
  {
    const NearbySessionRead sessions = providers.nearby_session.read();
    services[snap::kNearbySession] = nearby_session_section(sessions, core.peer_transfer_table().snapshot());
  }
  services[snap::kClipboard] = clipboard_section(providers.clipboard.read());
  {
    const AppUpdateRead update = providers.app_update.read();
    services[snap::kAppUpdate] = app_update_value(update, clock.mono_ms());
  }
  doc["services"] = std::move(services);

  // The BLE capabilities and the adapter's are read one after the other, not
  // nested: neither needs the other's lock held.
  const BleRadioCapsRead ble = providers.ble_caps.read();
  const platform::PeerWifiCaps peer_wifi =
      platform::peer_wifi_caps(platform.peer_wifi ? *platform.peer_wifi : platform::peer_wifi_registry());
  const RadioStatesRead radios =
      read_radio_states(platform.radio_avail ? *platform.radio_avail : sm::radio_avail_table());
  doc["capabilities"] = capabilities_value(ble, peer_wifi, radios);

  doc["metrics"] = obs::metrics_snapshot();
  return doc;
}

std::string debug_snapshot(const IntrospectCoreView* core, const IntrospectPlatform& platform) {
  if (!core) return std::string(snap::kNoCoreText);
  return snap::compact_json_text(introspect_snapshot(*core, platform));
}

}  // namespace qv::introspect
