// This account's devices as the other services name them: the roster's
// members in roster order, each with the name a person gave it. A device's
// name is the synced field "device.{id}.display_name" when it holds one
// (trimmed, cut below 64 bytes on a character boundary), else the name in
// its certificate; this device always shows its certificate's name.
//
// Reads the roster and the link state from the disk: call off the workers
// where that matters. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/identity/cert/cert_body.h"
#include "core/identity/cert/device_cert.h"

namespace qv::session {

class CoreSession;

struct OwnDeviceView {
  std::string device_id;
  std::string name;
  friend bool operator==(const OwnDeviceView&, const OwnDeviceView&) = default;
};

// The display name of device `id`, else `fallback`.
std::string device_display_name(CoreSession& session, std::string_view id, std::string_view fallback);

// The roster's members (revoked devices left out) in roster order; empty when
// the roster cannot be listed.
std::vector<OwnDeviceView> list_roster_devices(CoreSession& session);

// The same for the given roster entries; an entry whose certificate body does
// not decode is skipped.
std::vector<OwnDeviceView> roster_device_views(CoreSession& session, const std::vector<identity::SignedCertBody>& roster);

}  // namespace qv::session
