/*
 * Counts, per peer, the different connections it answered from, in one locked hash map of sets
 * that each call enters once.
 */
#include "core/services/pair_state/unknown_peer_strikes.h"

#include <algorithm>

namespace qv::pair_state {

// A repeated conn adds nothing: a, a, b leaves 2, and c then returns true and erases the record,
// so counting restarts at 1. When the table is full, a new peer pushes out whichever record the
// map lists first, which is not necessarily the oldest.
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

std::uint32_t UnknownPeerStrikes::count(std::string_view device_id) const {
  return records_.with([&](const auto& m) -> std::uint32_t {
    auto it = m.find(std::string(device_id));
    return it == m.end() ? 0u : static_cast<std::uint32_t>(it->second.size());
  });
}

std::size_t UnknownPeerStrikes::tracked() const {
  return records_.with([](const auto& m) { return m.size(); });
}

std::vector<std::pair<std::string, std::uint32_t>> UnknownPeerStrikes::table() const {
  auto out = records_.with([](const auto& m) {
    std::vector<std::pair<std::string, std::uint32_t>> rows;
    for (const auto& [peer, conns] : m) rows.emplace_back(peer, static_cast<std::uint32_t>(conns.size()));
    return rows;
  });
  // The hash map has no order of its own; sorting waits until the lock is released.
  std::ranges::sort(out);
  return out;
}

}  // namespace qv::pair_state
