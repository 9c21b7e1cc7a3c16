// Picking a device from a list in list order.
#pragma once

#include <optional>
#include <set>
#include <span>
#include <string>

#include "core/domain/crypto/bytes.h"
#include "core/identity/key_id.h"

namespace qv::identity {

// The id of the first key in `device_publics` whose DeviceId text is in
// `wanted`, or nullopt; keys after that one are not looked at. Pure.
std::optional<DeviceId> first_listed_device_in_set(std::span<const crypto::Ed25519PublicKey> device_publics,
                                                   const std::set<std::string, std::less<>>& wanted);

}  // namespace qv::identity
