/*
 * Walks the keys in list order, converts each to its DeviceId and stops at the first whose text is
 * in the set; an empty list gives nullopt.
 */
#include "core/identity/views/first_listed_device.h"

namespace qv::identity {

std::optional<DeviceId> first_listed_device_in_set(std::span<const crypto::Ed25519PublicKey> device_publics,
                                                   const std::set<std::string, std::less<>>& wanted) {
  for (const auto& key : device_publics) {
    DeviceId id = DeviceId::of_key(key);
    if (wanted.contains(id.text())) return id;
  }
  return std::nullopt;
}

}  // namespace qv::identity
