/*
 * Keeps one Wi-Fi group per peer in a locked map and releases a group once it is replaced or its
 * session ends. Both paths first move the hold out under the lock and release it afterwards, so a
 * slow release does not stall other callers.
 */
#include "core/services/quick_share/quick_held_groups.h"

#include "core/obs/log.h"
#include "core/platform/runtime/run_blocking.h"

namespace qv::quick_share {
namespace detail_quick_held_groups {

void give(std::shared_ptr<peer_wifi::GroupHold> hold) {
  if (hold) run_blocking([&] { hold->release_group(); });
}

}  // namespace detail_quick_held_groups

void QuickHeldGroups::hold(const std::string& peer_id, std::shared_ptr<peer_wifi::GroupHold> hold) {
  // For a new peer, m[peer_id] creates a null entry, so the exchange returns null and give does
  // nothing.
  auto earlier = groups_.with([&](auto& m) { return std::exchange(m[peer_id], std::move(hold)); });
  detail_quick_held_groups::give(std::move(earlier));
}

void QuickHeldGroups::give_back(const std::vector<std::string>& peer_ids) {
  for (const auto& peer : peer_ids) {
    // Finding and erasing happen under one lock, so of two ends for the same peer only one gets
    // the hold.
    auto hold = groups_.with([&](auto& m) {
      std::shared_ptr<peer_wifi::GroupHold> out;
      if (auto it = m.find(peer); it != m.end()) {
        out = std::move(it->second);
        m.erase(it);
      }
      return out;
    });
    if (!hold) continue;
    log::info("qv::svc::quick_share", "quick share session ended — giving back the direct Wi-Fi group it was holding",
              {{"peer", peer.substr(0, 16)}});
    detail_quick_held_groups::give(std::move(hold));
  }
}

bool QuickHeldGroups::holds(const std::string& peer_id) {
  return groups_.with([&](const auto& m) { return m.contains(peer_id); });
}

}  // namespace qv::quick_share
