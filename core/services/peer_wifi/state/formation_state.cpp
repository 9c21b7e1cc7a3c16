#include "core/services/peer_wifi/state/formation_state.h"

#include <algorithm>

namespace qv::peer_wifi {
namespace detail_formation_state {

std::uint64_t age(std::uint64_t instant, std::uint64_t now) { return instant > now ? 0 : now - instant; }

}  // namespace detail_formation_state

std::optional<PeerWifiError> FormationState::quarantine_check(std::string_view peer, std::uint64_t now) {
  using detail_formation_state::age;
  const bool quarantined = memory_.with([&](Memory& m) {
    auto it = m.failures.find(peer);
    if (it == m.failures.end()) return false;
    std::erase_if(it->second, [&](std::uint64_t at) { return age(at, now) >= timeouts_.quarantine_window_ms; });
    return it->second.size() >= timeouts_.quarantine_failures;
  });
  if (quarantined) return PeerWifiError::quarantined(peer);
  return std::nullopt;
}

void FormationState::record_failure(std::string_view peer, std::uint64_t now) {
  memory_.with([&](Memory& m) {
    auto it = m.failures.find(peer);
    if (it == m.failures.end()) it = m.failures.emplace(std::string(peer), std::vector<std::uint64_t>{}).first;
    it->second.push_back(now);
  });
}

bool FormationState::declined_recently(std::string_view peer, std::uint64_t now) {
  using detail_formation_state::age;
  return memory_.with([&](Memory& m) {
    auto it = m.declines.find(peer);
    // Whole seconds, as the question's memory is stated.
    return it != m.declines.end() && age(it->second, now) / 1000 < timeouts_.decline_memory_ms / 1000;
  });
}

void FormationState::record_decline(std::string_view peer, std::uint64_t at) {
  using detail_formation_state::age;
  memory_.with([&](Memory& m) {
    std::erase_if(m.declines,
                  [&](const auto& e) { return age(e.second, at) / 1000 >= timeouts_.decline_memory_ms / 1000; });
    m.declines.insert_or_assign(std::string(peer), at);
  });
}

FormationState& formation_state() {
  static FormationState* s = new FormationState();
  return *s;
}

}  // namespace qv::peer_wifi
