// The introspection snapshot: one JSON document showing, for diagnosis, what
// an open core session holds now: identity, the live state of its peer-facing
// services, radio and direct Wi-Fi capabilities, and the metrics. Building it
// changes nothing and never fails; a state behind a lock that is only tried
// shows "busy".
//
// The front end's `debug_snapshot` command answers debug_snapshot()'s text
// while it holds the shell's session lock.
//
// Runs on the calling thread, which must not hold any core lock. Sections are
// built one after the other, each under its owner's locks, so each is
// consistent in itself but not with the others.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "core/platform/clocks.h"

namespace qv::sm {
class RadioAvailTable;
}
namespace qv::platform {
class PeerWifiRegistry;
}

namespace qv::introspect {

class IntrospectCoreView;

// The process-wide state the snapshot reads. A null member means the
// process-wide instance (the radio_avail table, the peer Wi-Fi registry, the
// real clock); tests point them at their own.
struct IntrospectPlatform {
  const sm::RadioAvailTable* radio_avail = nullptr;
  platform::PeerWifiRegistry* peer_wifi = nullptr;
  const Clock* clock = nullptr;
};

// The document: {"capabilities","device_id","metrics","name":"core_session",
// "services":{"app_update","ble_wire","clipboard","control_ladder",
// "control_seal","nearby_pairing","nearby_session","pair_state"},"version":"0.1.0"}.
nlohmann::json introspect_snapshot(const IntrospectCoreView& core, const IntrospectPlatform& platform = {});

// The command's answer: the document as compact JSON text with members in byte
// order, or {"name":"core_session","initialized":false} when `core` is null
// (no core session open). Never fails.
std::string debug_snapshot(const IntrospectCoreView* core, const IntrospectPlatform& platform = {});

}  // namespace qv::introspect
