// The section providers of one core session. Each subsystem that owns state
// the snapshot shows registers one provider here when it starts (and clears
// it when it stops); the snapshot calls each provider, one after the other,
// while it builds the matching section. A slot with no provider gives its
// section's empty form.
//
// Owned by the core session; thread-safe (see ProviderSlot).
#pragma once

#include <cstdint>

#include "core/obs/snapshot/provider_slot.h"
#include "core/session/introspect/app_update_section.h"
#include "core/session/introspect/ble_wire_section.h"
#include "core/session/introspect/capabilities_section.h"
#include "core/session/introspect/clipboard_section.h"
#include "core/session/introspect/control_ladder_section.h"
#include "core/session/introspect/control_seal_section.h"
#include "core/session/introspect/nearby_pairing_section.h"
#include "core/session/introspect/nearby_session_section.h"
#include "core/session/introspect/pair_state_section.h"

namespace qv::introspect {

struct IntrospectProviders {
  // Pair-state engine; given the section's monotonic instant in ms.
  obs::snapshot::ProviderSlot<PairStateRead, std::uint64_t> pair_state{"pair_state"};
  // Pairing service.
  obs::snapshot::ProviderSlot<NearbyPairingRead> nearby_pairing{"nearby_pairing"};
  // Control service: seal salts and sessions.
  obs::snapshot::ProviderSlot<ControlSealRead> control_seal{"control_seal"};
  // Control engine: authenticated connections and peer mirrors.
  obs::snapshot::ProviderSlot<ControlLadderRead> control_ladder{"control_ladder"};
  // BLE link: router connections and the auto-reconnect set.
  obs::snapshot::ProviderSlot<BleWireRead> ble_wire{"ble_wire"};
  // Transfer sessions: senders, receivers, outbound ids.
  obs::snapshot::ProviderSlot<NearbySessionRead> nearby_session{"nearby_session"};
  // Clipboard service.
  obs::snapshot::ProviderSlot<ClipboardRead> clipboard{"clipboard"};
  // Account services: the app-update policy (tried, never waited for).
  obs::snapshot::ProviderSlot<AppUpdateRead> app_update{"app_update"};
  // BLE link: the stored radio capabilities.
  obs::snapshot::ProviderSlot<BleRadioCapsRead> ble_caps{"capabilities"};
};

}  // namespace qv::introspect
