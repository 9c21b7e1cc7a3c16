/*
 * Keeps a map of live devices in step with lane events, inbound connections and sweeps, and passes
 * the changes on to the sink. The loss clock decides how long an entry lasts: without one a sweep
 * leaves it alone, with one it goes when the clock reaches the bridge expiry. Methods collect what
 * they need under the map's lock and call the sink and inner listener after releasing it.
 */
#include "core/services/discovery/account_lane/account_bridge.h"

namespace qv::discovery {

// A clock that is already running keeps its earlier start, so a restart does not lengthen an
// entry's remaining time.
void AccountBridgeState::start_loss_clocks(std::uint64_t now) {
  live_.with([&](auto& map) {
    for (auto& [id, e] : map)
      if (!e.loss_clock) e.loss_clock = now;
  });
}

void AccountBridgeListener::on_peer_appeared(const AccountLanePeer& peer) {
  const bool bridged = sink_.bridge && sink_.bridge(peer.device_id, peer.control_addr, false);
  state_->live().with([&](auto& map) {
    BridgeEntry& e = map[peer.device_id];
    e.endpoint = peer.control_addr;
    // Once true, this stays true while the entry lives. A later refusal by the sink must not hide
    // that the device was fed in earlier, because only bridged entries are withdrawn from the
    // sink.
    e.bridged = e.bridged || bridged;
    e.loss_clock.reset();
  });
  if (inner_) inner_->on_peer_appeared(peer);
}

void AccountBridgeListener::on_peer_lost(const std::string& device_id) {
  const bool was_bridged = state_->live().with([&](auto& map) {
    auto it = map.find(device_id);
    if (it == map.end()) return false;
    // Read before the erase, which invalidates the iterator.
    const bool b = it->second.bridged;
    map.erase(it);
    return b;
  });
  if (was_bridged && sink_.withdraw) sink_.withdraw(device_id);
  if (inner_) inner_->on_peer_lost(device_id);
}

void AccountBridgeListener::on_discovery_stopped(const QvError& error) {
  if (inner_) inner_->on_discovery_stopped(error);
}

void AccountBridgeListener::on_inbound(const std::string& device_id, const LanSocketAddr& peer_ip) {
  // Keeps the address the connection came from but replaces its port with a fixed one.
  const LanSocketAddr endpoint{peer_ip.ip, 53318, peer_ip.v6};
  const bool shown = sink_.shown && sink_.shown(device_id, endpoint);
  const bool bridged = !shown && sink_.bridge && sink_.bridge(device_id, endpoint, true);
  const std::uint64_t now = clock_.mono_ms();
  state_->live().with([&](auto& map) {
    // `fresh` is true for an entry made just now, so a device known only from a connection starts
    // with a clock and expires unless it is heard again.
    auto [it, fresh] = map.try_emplace(device_id);
    BridgeEntry& e = it->second;
    e.endpoint = endpoint;
    e.bridged = e.bridged || bridged;
    // A device the lane reports present stays without a clock.
    if (fresh || e.loss_clock) e.loss_clock = now;
  });
}

std::vector<std::string> AccountBridgeListener::sweep() {
  const std::uint64_t now = clock_.mono_ms();
  const auto ttl = static_cast<std::uint64_t>(timings_.bridge_expiry.count());
  std::vector<std::pair<std::string, bool>> expired;
  std::vector<std::pair<std::string, LanSocketAddr>> present;
  state_->live().with([&](auto& map) {
    for (auto it = map.begin(); it != map.end();) {
      const auto& e = it->second;
      // A clock later than `now` counts as age 0 instead of wrapping round in the unsigned
      // subtraction. With an expiry of 5000 and a clock at 1000, the entry stays at 5999 and goes
      // at 6000.
      if (e.loss_clock && (now > *e.loss_clock ? now - *e.loss_clock : 0) >= ttl) {
        expired.emplace_back(it->first, e.bridged);
        it = map.erase(it);
        continue;
      }
      present.emplace_back(it->first, e.endpoint);
      ++it;
    }
  });
  std::vector<std::string> withdrawn;
  for (const auto& [id, bridged] : expired) {
    if (bridged && sink_.withdraw) sink_.withdraw(id);
    // Expired entries that were never bridged are returned too, though the sink is not called for
    // them.
    withdrawn.push_back(id);
  }
  for (const auto& [id, endpoint] : present) {
    if (sink_.shown && sink_.shown(id, endpoint)) continue;
    if (!sink_.bridge || !sink_.bridge(id, endpoint, false)) continue;
    state_->live().with([&](auto& map) {
      // The lock was released while the sink ran, so the entry may be gone. find is used because
      // operator[] would bring it back as an empty entry.
      if (auto it = map.find(id); it != map.end()) it->second.bridged = true;
    });
  }
  return withdrawn;
}

}  // namespace qv::discovery
