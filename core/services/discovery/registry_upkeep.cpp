// Keeps the registry's rows honest over time: the staleness sweep every
// writer runs first, the loss of a control wire or of LAN presence, unpair,
// the visibility-off clean-up and the two periodic passes.
#include <algorithm>

#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/services/discovery/discovery_names.h"
#include "core/services/discovery/unified_registry.h"
#include "core/services/discovery/unified_registry_internal.h"

namespace qv::discovery {

namespace {

LinkState upkeep_link_state(const UnifiedDeviceRow& r) {
  return r.on_lan || r.on_ble || r.on_server ? LinkState::Reachable : LinkState::Offline;
}

void upkeep_append(std::vector<UnifiedEvent>& to, std::vector<UnifiedEvent> from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

std::vector<UnifiedEvent> HeldRegistry::sweep() {
  std::vector<UnifiedEvent> ev;
  // 1. Wire pins.
  std::vector<std::string> keys;
  for (const auto& [key, l] : s.legs) {
    if (!l[kLegWire].since) continue;
    std::int64_t t = *l[kLegWire].since;
    if (l[kLegBeacon].since) t = std::max(t, *l[kLegBeacon].since);
    if (registry_age(now, t) > kWirePinLifetimeMs) keys.push_back(key);
  }
  for (const auto& key : keys) {
    clear_row_leg(key, kLegBeacon, "wire pin expired");
    upkeep_append(ev, control_wire_down(key));
  }
  // 2. Dial hints.
  keys.clear();
  for (const auto& [key, l] : s.legs) {
    if (!l[kLegLan].since || registry_age(now, *l[kLegLan].since) <= kDialHintLifetimeMs || l[kLegWire].up) continue;
    const auto* r = row(key);
    if (r && !r->on_lan && r->lan_control_addr) keys.push_back(key);
  }
  for (const auto& key : keys) {
    clear_row_leg(key, kLegLan, "dial hint expired");
    auto* r = row(key);
    r->lan_control_addr.reset();
    ev.push_back(UnifiedEvent::updated(*r));
  }
  // 3. Stale beacons.
  keys.clear();
  for (const auto& [key, l] : s.legs) {
    if (!l[kLegBeacon].since || registry_age(now, *l[kLegBeacon].since) <= kBeaconStaleMs || l[kLegWire].up) continue;
    const auto* r = row(key);
    if (r && !r->on_lan) keys.push_back(key);
  }
  for (const auto& key : keys) {
    auto* r = row(key);
    if (row_is_reachable(*r)) {
      clear_row_leg(key, kLegBeacon, "beacon stale");
      apply_flags(*r);
      r->ble_addr.reset();
      r->rssi.reset();
      r->link_state = upkeep_link_state(*r);
      ev.push_back(UnifiedEvent::updated(*r));
    } else {
      upkeep_append(ev, remove_row(key));
    }
  }
  // 4. Dark records.
  keys.clear();
  for (const auto& [key, row_state] : s.presence_states.rows().rows()) {
    if (row_state.state == sm::PeerPresenceState::Stale && registry_age(now, row_state.entered) >= kDarkPresenceMs) {
      keys.push_back(key);
    }
  }
  for (const auto& key : keys) drop_presence_entry(key, "dark");
  return ev;
}

std::vector<UnifiedEvent> HeldRegistry::control_wire_down(const std::string& key) {
  std::vector<UnifiedEvent> ev;
  auto* before_row = row(key);
  std::optional<UnifiedDeviceRow> before;
  if (before_row) before = *before_row;
  clear_row_leg(key, kLegWire, "control wire down");
  const bool fresh = beacon_fresh(key);
  auto* r = row(key);
  if (!fresh) set_row_leg(key, kLegBeacon, false, "no beacon behind the wire");
  if (!r) return ev;
  apply_flags(*r);
  if (!fresh) {
    r->ble_addr.reset();
    r->rssi.reset();
  }
  r->link_state = upkeep_link_state(*r);
  if (r->device_id) s.peer_link.erase(*r->device_id);
  r->peer_radio_hint = PeerRadioHint::None;
  if (!r->on_lan && !r->on_ble && !row_is_reachable(*r)) return remove_row(key);
  push_row_event(ev, before, *r);
  return ev;
}

std::vector<UnifiedEvent> HeldRegistry::lan_lost(std::string_view device_id) {
  auto ev = sweep();
  auto alias = s.device_aliases.find(std::string(device_id));
  if (alias == s.device_aliases.end()) return ev;
  const std::string key = alias->second;
  const bool fresh = beacon_fresh(key);
  const auto* wire_leg = leg(key, kLegWire);
  const bool wire = wire_leg && wire_leg->up;
  std::optional<UnifiedDeviceRow> before;
  if (auto* r = row(key)) before = *r;
  if (const auto* lan = leg(key, kLegLan); lan && lan->up) {
    set_row_leg(key, kLegLan, false, "lan lost");
    touch_lane(key, kLegLan, "hint clock runs from the loss");
  }
  auto* r = row(key);
  if (r && r->on_ble && !fresh) set_row_leg(key, kLegBeacon, false, "beacon stale at lan loss");
  if (!r) return ev;
  apply_flags(*r);
  r->peer_radio_hint = peer_radio_hint(*r);
  if (!fresh && !wire) {
    r->ble_addr.reset();
    r->rssi.reset();
  }
  if (!wire) {
    r->link_state = upkeep_link_state(*r);
    if (!fresh && !row_is_reachable(*r)) {
      upkeep_append(ev, remove_row(key));
      return ev;
    }
  }
  push_row_event(ev, before, *r);
  return ev;
}

void UnifiedRegistry::lan_lost(std::string_view device_id) {
  sm::TableOutput out;
  auto events = state_.with([&](auto& sp) {
    HeldRegistry h{*sp, ports_, out, static_cast<std::int64_t>(clock_.mono_ms())};
    return h.lan_lost(device_id);
  });
  out.flush();
  notify(events);
}

void UnifiedRegistry::control_wire_down(std::string_view device_id) {
  sm::TableOutput out;
  auto events = state_.with([&](auto& sp) {
    HeldRegistry h{*sp, ports_, out, static_cast<std::int64_t>(clock_.mono_ms())};
    auto ev = h.sweep();
    auto alias = h.s.device_aliases.find(std::string(device_id));
    if (alias != h.s.device_aliases.end()) upkeep_append(ev, h.control_wire_down(std::string(alias->second)));
    return ev;
  });
  out.flush();
  notify(events);
}

void UnifiedRegistry::dial_blocked(std::string_view device_id, std::string reason) {
  sm::TableOutput out;
  auto events = state_.with([&](auto& sp) {
    HeldRegistry h{*sp, ports_, out, static_cast<std::int64_t>(clock_.mono_ms())};
    std::vector<UnifiedEvent> ev;
    auto alias = h.s.device_aliases.find(std::string(device_id));
    if (alias == h.s.device_aliases.end()) return ev;
    auto* r = h.row(alias->second);
    if (!r) return ev;
    r->link_state = LinkState::Failed;
    r->failed_reason = std::move(reason);
    ev.push_back(UnifiedEvent::updated(*r));
    return ev;
  });
  out.flush();
  notify(events);
}

void UnifiedRegistry::unpair(std::string_view device_id) {
  const bool suspended = ports_.nearby_discovery_suspended();
  sm::TableOutput out;
  auto events = state_.with([&](auto& sp) {
    HeldRegistry h{*sp, ports_, out, static_cast<std::int64_t>(clock_.mono_ms())};
    std::vector<UnifiedEvent> ev;
    auto alias = h.s.device_aliases.find(std::string(device_id));
    if (alias == h.s.device_aliases.end()) return ev;
    const std::string key = alias->second;
    auto* r = h.row(key);
    if (!r) return ev;
    const bool was_paired = r->paired;
    r->paired = false;
    const bool stranger = !r->same_account && !r->friend_account_id;
    if (r->on_lan || r->on_ble) {
      if (stranger) h.set_row_leg(key, kLegWire, false, "unpair");
    } else {
      if (stranger) h.set_row_leg(key, kLegWire, false, "unpair");
      if (!row_is_reachable(*r)) return h.remove_row(key);
    }
    if (was_paired) {
      ev.push_back(UnifiedEvent::updated(*r));
      if (stranger && suspended) upkeep_append(ev, h.lan_lost(device_id));
    }
    return ev;
  });
  out.flush();
  notify(events);
}

void UnifiedRegistry::clear_for_visibility_off() {
  sm::TableOutput out;
  auto events = state_.with([&](auto& sp) {
    HeldRegistry h{*sp, ports_, out, static_cast<std::int64_t>(clock_.mono_ms())};
    std::vector<UnifiedEvent> ev;
    std::set<std::string> busy;
    for (const auto& [key, r] : h.s.rows) {
      if (r.device_id && ports_.peer_transfer_state(*r.device_id) == 3) busy.insert(*r.device_id);
    }
    std::vector<std::string> keys;
    for (const auto& [key, r] : h.s.rows) keys.push_back(key);
    for (const auto& key : keys) {
      const auto* wire = h.leg(key, kLegWire);
      auto* r = h.row(key);
      if ((wire && wire->up) || (r->device_id && busy.contains(*r->device_id))) continue;
      if (row_is_reachable(*r)) {
        const UnifiedDeviceRow before = *r;
        h.clear_row_leg(key, kLegBeacon, "visibility off");
        h.clear_row_leg(key, kLegLan, "visibility off");
        h.apply_flags(*r);
        r->ble_addr.reset();
        r->rssi.reset();
        if (!r->same_account && !r->friend_account_id) r->lan_control_addr.reset();
        r->link_state = upkeep_link_state(*r);
        push_row_event(ev, before, *r);
      } else {
        upkeep_append(ev, h.remove_row(key));
      }
    }
    return ev;
  });
  out.flush();
  notify(events);
}

void UnifiedRegistry::periodic_sweep() {
  sm::TableOutput out;
  auto events = state_.with([&](auto& sp) {
    HeldRegistry h{*sp, ports_, out, static_cast<std::int64_t>(clock_.mono_ms())};
    return h.sweep();
  });
  out.flush();
  for (const auto& e : events) {
    if (e.kind == UnifiedEvent::Kind::Lost) {
      log::info(kBleWireLogTarget, "unified row REAPED by the staleness sweep", {{"key", e.key}});
    }
  }
  notify(events);
}

void UnifiedRegistry::refresh_wire_pins() {
  auto pinned = state_.with([](auto& sp) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& [key, l] : sp->legs) {
      if (!l[kLegWire].since) continue;
      auto it = sp->rows.find(key);
      if (it != sp->rows.end() && it->second.device_id) out.emplace_back(key, *it->second.device_id);
    }
    return out;
  });
  std::erase_if(pinned, [&](const auto& p) { return !ports_.has_ble_handle_link(p.second); });
  if (pinned.empty()) return;
  sm::TableOutput out;
  state_.with([&](auto& sp) {
    HeldRegistry h{*sp, ports_, out, static_cast<std::int64_t>(clock_.mono_ms())};
    for (const auto& [key, id] : pinned) {
      if (const auto* w = h.leg(key, kLegWire); w && w->since) h.touch_lane(key, kLegWire, "wire confirmed up");
    }
  });
  out.flush();
}

}  // namespace qv::discovery
