#include "core/session/nearby_host/unknown_peer_strikes.h"

namespace qv::nearby {

bool UnknownPeerStrikes::strike(std::string_view device_id, std::string_view conn_id) {
  return records_.with([&](auto& m) {
    auto it = m.find(std::string(device_id));
    if (it == m.end()) {
      if (m.size() >= kMaxStrikeRecords) m.erase(m.begin());
      it = m.emplace(std::string(device_id), std::set<std::string>{}).first;
    }
    const bool fresh = it->second.insert(std::string(conn_id)).second;
    if (!fresh || it->second.size() < kStrikeThreshold) return false;
    m.erase(it);
    return true;
  });
}

void UnknownPeerStrikes::clear(std::string_view device_id) {
  records_.with([&](auto& m) { m.erase(std::string(device_id)); });
}

std::size_t UnknownPeerStrikes::tracked() const {
  return records_.with([](const auto& m) { return m.size(); });
}

}  // namespace qv::nearby
