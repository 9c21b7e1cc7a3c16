// Where a pairing over BLE dials: the BLE address of the device a token
// names, read from the unified device list, and the refusal of a target
// whose beacon says it is hidden.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/domain/error.h"

namespace qv::discovery {

class UnifiedRegistry;

// A radio of the token counts when it was heard at most this long ago; the
// row's beacon leg when it was set less than this long ago.
inline constexpr std::int64_t kPairingRadioFreshMs = 5'000;
inline constexpr std::int64_t kPairingBeaconFreshMs = 30'001;

// The BLE address to dial for `token` (16 hex digits, any case). Transport
// "BLE device {} is being advertised by {} radios at once, ..." when fresh
// sightings of two radios overlap, "BLE device {} is not in range (no fresh
// sighting within 30s); rescan and retry" without a fresh row.
Result<std::string> pairing_ble_target(UnifiedRegistry& registry, std::string_view token);

// InvalidArgument "pair target hidden: the device is not visible to people
// nearby" when the token's row was last heard hidden and is neither on the
// LAN nor reachable; none otherwise.
std::optional<QvError> pair_target_hidden(UnifiedRegistry& registry, std::string_view token);

}  // namespace qv::discovery
