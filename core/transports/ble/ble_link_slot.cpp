// Link slots for a quick-share rendezvous: whether the radio can take one
// more link, and giving up an idle one so that a shown or scanned code can
// still be reached when it cannot.
#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/transports/ble/ble_link.h"
#include "core/transports/ble/ble_link_names.h"

namespace qv::ble {

bool BleLink::ble_link_slots_full() const {
  if (!ble_control_running()) return false;
  return with_role([](const RoleState* rs) {
    if (!rs) return false;
    const bool single = rs->link_limit == 1u;
    std::size_t up = 0, served = 0;
    for (const auto& l : rs->collect_live_links()) {
      ++up;
      if (l.inbound) ++served;
    }
    if (up >= (single ? 1u : kMaxConcurrentLinks)) return true;
    return rs->served_ceiling && served >= *rs->served_ceiling;
  });
}

bool BleLink::quick_rendezvous_link_slot(std::string_view peripheral, std::string_view whose_code,
                                         bool refused_before) {
  if (!refused_before && !ble_link_slots_full()) return false;
  if (!ble_control_running()) return false;
  struct Seen {
    bool single = false;
    std::vector<LiveLink> links;
  };
  const Seen seen = with_role([](const RoleState* rs) {
    Seen s;
    if (!rs) return s;
    s.single = rs->link_limit == 1u;
    s.links = rs->collect_live_links();
    return s;
  });
  const std::string target = resolve_ble_peer_id(peripheral);
  std::vector<LiveLink> give_up;
  std::string busy_seen;
  for (const auto& l : seen.links) {
    if (l.key == peripheral || l.key == target || resolve_ble_peer_id(l.key) == target) continue;
    // A multi-link radio keeps the links it dialed: only a served central
    // stands between it and the code.
    if (!seen.single && !l.inbound) continue;
    if (auto busy = link_busy_reason(l.key, l.conn_id)) {
      busy_seen = *busy;
      if (seen.single) break;
      continue;
    }
    give_up.push_back(l);
    if (!seen.single) break;
  }
  // A single link is given up only when every candidate is idle.
  if (seen.single && !busy_seen.empty()) give_up.clear();
  if (give_up.empty()) {
    if (!busy_seen.empty())
      log::warn(kLinkLog, fmt::format("the radio has no link slot for the quick-share code the user scanned, and the "
                                      "link holding it cannot be given up: {}",
                                      busy_seen));
    return false;
  }
  for (const auto& l : give_up) {
    log::info(kLinkLog,
              fmt::format("giving up an IDLE BLE control link so the code {} can be dialed — the radio has no slot "
                          "left (d-0d6r18)",
                          whose_code),
              {{"conn", cut(l.conn_id, 16)}, {"peer", cut(l.key, 16)}});
    teardown_ble_control_wire(l.conn_id, true);
  }
  return true;
}

std::vector<std::string> BleLink::quick_peers_off_central_links(const std::vector<std::string>& peers) const {
  const bool count_links = ble_control_running() && with_role([](const RoleState* rs) {
                             return rs && rs->link_limit != 1u;
                           });
  std::set<std::string, std::less<>> central;
  if (count_links) {
    with_role([&](const RoleState* rs) {
      if (!rs) return 0;
      for (const auto& l : rs->collect_live_links())
        if (!l.inbound) central.insert(l.conn_id);
      return 0;
    });
  }
  std::vector<std::string> off;
  for (const auto& p : peers) {
    auto handle = lookup_ble_handle(p);
    if (handle && !central.contains(*handle)) off.push_back(p);
  }
  return off;
}

}  // namespace qv::ble
