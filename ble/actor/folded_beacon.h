// The beacon as it travels in an advertisement: folded into one 128-bit
// service UUID (c6e90005-0b1e-41, a flags byte, the 8 token bytes), and read
// back from what a scan hears (service data under the control service first,
// else the first folded UUID), normalised into the beacon bytes a sighting
// carries.
//
// Pure functions; thread-safe.
#pragma once

#include <optional>

#include "ble/gatt/gatt_platform.h"
#include "core/domain/crypto/bytes.h"

namespace qv::ble::actor {

// At most this many service UUIDs of one advert are read.
inline constexpr std::size_t kMaxAdvertServiceUuids = 128;

// The folded UUID of a beacon; none when its bytes do not parse as one.
std::optional<gatt::Uuid> fold_beacon(crypto::ByteView beacon);

// The beacon bytes a sighting of this advert carries (possibly empty: an
// advert that only lists the control service; a leading zero byte marks a
// beacon heard in a non-connectable advert), or none when the advert gives
// no sighting.
std::optional<gatt::Bytes> sighting_beacon(const gatt::AdvertData& advert);

}  // namespace qv::ble::actor
