/*
 * Keeps the latest level noted per device in one locked map; a peer that announced none is stored
 * as 0, which stays distinct from having no entry.
 */
#include "core/services/enroll/peer_compat.h"

namespace qv::enroll {

void PeerCompatRecord::note_peer_compat(std::string_view device_id, std::optional<std::uint32_t> level) {
  levels_.with([&](auto& m) { m.insert_or_assign(std::string(device_id), level.value_or(0)); });
}

std::optional<std::uint32_t> PeerCompatRecord::peer_build_number(std::string_view device_id) const {
  return levels_.with([&](const auto& m) -> std::optional<std::uint32_t> {
    auto it = m.find(device_id);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

}  // namespace qv::enroll
