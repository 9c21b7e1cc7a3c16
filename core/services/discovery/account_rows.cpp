#include "core/services/discovery/account_rows.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "core/domain/crypto/hkdf.h"
#include "core/services/discovery/unified_registry.h"
#include "core/services/discovery/unified_registry_internal.h"

namespace qv::discovery {

namespace detail_account_rows {

constexpr std::string_view kFriendAdvertLabel = "quorvane friend lan advert v1";
static_assert(kFriendAdvertLabel.size() == 29);

void append_events(std::vector<UnifiedEvent>& to, std::vector<UnifiedEvent> from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

void cap_at_reachable(UnifiedDeviceRow& r) {
  if (r.link_state == LinkState::Offline || r.link_state == LinkState::Failed) r.link_state = LinkState::Reachable;
}

void store_flags(UnifiedDeviceRow& r, const RowFlags& f) {
  r.on_lan = f.on_lan;
  r.on_ble = f.on_ble;
  r.on_server = f.on_server;
}

bool wire_up(HeldRegistry& h, const std::string& key) {
  const auto* w = h.leg(key, kLegWire);
  return w && w->up;
}

// Updated when the row changed; a row nothing keeps any more (no LAN or BLE
// presence, not reachable, no wire) is removed instead.
void settle_row(HeldRegistry& h, const std::string& key, const UnifiedDeviceRow& before, bool wire,
                std::vector<UnifiedEvent>& ev) {
  auto* r = h.row(key);
  if (!r->on_lan && !r->on_ble && !row_is_reachable(*r) && !wire) {
    append_events(ev, h.remove_row(key));
    return;
  }
  push_row_event(ev, before, *r);
}

// A device stops being a friend's.
void drop_friend_device_row(HeldRegistry& h, const std::string& key, std::vector<UnifiedEvent>& ev) {
  const bool wire = wire_up(h, key);
  auto* r = h.row(key);
  if (!r) return;
  const UnifiedDeviceRow before = *r;
  store_flags(*r, h.set_row_leg(key, kLegRelay, false, "friend dropped"));
  r->friend_account_id.reset();
  r->tier = r->same_account ? DeviceTier::Own : DeviceTier::Stranger;
  if (!wire) r->link_state = r->on_lan || r->on_ble || r->on_server ? LinkState::Reachable : LinkState::Offline;
  settle_row(h, key, before, wire, ev);
}

// A friend device's presence; `made`: the row was made in this batch.
void upsert_friend_row(HeldRegistry& h, const std::string& key, const std::string& account,
                       const std::optional<std::string>& name, bool online,
                       const std::optional<std::vector<std::string>>& online_devices, bool made,
                       std::vector<UnifiedEvent>& ev) {
  const bool wire = wire_up(h, key);
  auto* r = h.row(key);
  if (!r) return;
  const std::optional<UnifiedDeviceRow> before = made ? std::nullopt : std::optional<UnifiedDeviceRow>(*r);
  bool up = online;
  if (r->device_id && online_devices) {
    up = std::find(online_devices->begin(), online_devices->end(), *r->device_id) != online_devices->end();
  }
  store_flags(*r, h.set_row_leg(key, kLegRelay, up, "friend presence"));
  if (r->tier != DeviceTier::Own) r->tier = DeviceTier::Friend;
  r->friend_account_id = account;
  set_row_label(*r, name, kNameFromFriend);
  if (up) {
    cap_at_reachable(*r);
  } else if (!wire) {
    r->link_state = r->on_lan || r->on_ble || r->on_server ? LinkState::Reachable : LinkState::Offline;
  }
  if (!before) {
    ev.push_back(UnifiedEvent::appeared(*r));
  } else if (r->on_lan || r->on_ble) {
    push_row_event(ev, before, *r);
  } else {
    settle_row(h, key, *before, wire, ev);
  }
}

// The row keys of a friend's devices: rows marked with the account (never
// its placeholder), then the rows the listed devices alias to; each once.
std::vector<std::string> collect_friend_device_rows(HeldRegistry& h, const std::string& account,
                                                    const std::vector<std::string>& devices) {
  const std::string placeholder = friend_placeholder_key(account);
  std::vector<std::string> keys;
  std::set<std::string> seen;
  for (const auto& [key, r] : h.s.rows) {
    if (key != placeholder && r.friend_account_id == account && seen.insert(key).second) keys.push_back(key);
  }
  for (const auto& d : devices) {
    auto a = h.s.device_aliases.find(d);
    if (a == h.s.device_aliases.end() || a->second == placeholder || !h.s.rows.contains(a->second)) continue;
    if (seen.insert(a->second).second) keys.push_back(a->second);
  }
  return keys;
}

// Clears one leg of a friend row ("friend channel cleared"): removed when no
// leg is left, else updated when it changed.
void clear_friend_channel(HeldRegistry& h, const std::string& key, int leg, std::vector<UnifiedEvent>& ev) {
  auto* r = h.row(key);
  if (!r || !r->friend_account_id) return;
  const UnifiedDeviceRow before = *r;
  h.clear_row_leg(key, leg, "friend channel cleared");
  h.apply_flags(*r);
  const auto* legs = &h.s.legs[key];
  const bool any = std::any_of(legs->begin(), legs->end(), [](const PresenceLeg& l) { return l.up; });
  if (!any) {
    append_events(ev, h.remove_row(key));
    return;
  }
  push_row_event(ev, before, *r);
}

// The friend-device table, the marking of the friend's rows and the
// placeholder's end, with the lock held.
void held_update_friend_rows(HeldRegistry& h, const std::string& account, const std::optional<std::string>& name,
                             const std::vector<std::string>& devices, std::vector<UnifiedEvent>& ev) {
  auto& s = h.s;
  if (!devices.empty()) {
    std::vector<std::string> gone;
    for (const auto& [device, owner] : s.friend_devices) {
      if (owner == account && std::find(devices.begin(), devices.end(), device) == devices.end()) gone.push_back(device);
    }
    std::sort(gone.begin(), gone.end());
    std::set<std::string> dropped;
    for (const auto& device : gone) {
      s.friend_devices.erase(device);
      auto a = s.device_aliases.find(device);
      if (a == s.device_aliases.end()) continue;
      // A copy: dropping the row may erase the alias that names it.
      const std::string key = a->second;
      if (dropped.insert(key).second) drop_friend_device_row(h, key, ev);
    }
    for (const auto& device : devices) s.friend_devices[device] = account;
  }
  const auto keys = collect_friend_device_rows(h, account, devices);
  for (const auto& key : keys) {
    auto* r = h.row(key);
    if (!r) continue;
    const UnifiedDeviceRow before = *r;
    if (r->tier != DeviceTier::Own) r->tier = DeviceTier::Friend;
    r->friend_account_id = account;
    set_row_label(*r, name, kNameFromFriend);
    push_row_event(ev, before, *r);
  }
  const std::string placeholder = friend_placeholder_key(account);
  if (!keys.empty()) {
    append_events(ev, h.remove_row(placeholder));
  } else if (auto* p = h.row(placeholder)) {
    const UnifiedDeviceRow before = *p;
    set_row_label(*p, name, kNameFromFriend);
    push_row_event(ev, before, *p);
  }
}

// Runs `body(held, events)` under the lock after the sweep (unless told
// not to), then logs the transitions and hands the events over.
template <class Body>
void locked_batch(UnifiedRegistry& reg, bool sweep, Body body) {
  sm::TableOutput out;
  auto events = reg.locked_state().with([&](std::unique_ptr<RegistryState>& sp) {
    HeldRegistry h{*sp, reg.ports(), out, static_cast<std::int64_t>(reg.clock().mono_ms())};
    std::vector<UnifiedEvent> ev;
    if (sweep) ev = h.sweep();
    body(h, ev);
    return ev;
  });
  out.flush();
  reg.notify(events);
}

}  // namespace detail_account_rows
using namespace detail_account_rows;

std::string friend_placeholder_key(const std::string& account) { return "friend:" + account; }
std::string friend_account_key(const std::string& account) { return "acct:" + account; }

void upsert_same_account_row(UnifiedRegistry& reg, const std::string& device_id, bool online,
                             const std::string& roster_name) {
  locked_batch(reg, true, [&](HeldRegistry& h, std::vector<UnifiedEvent>& ev) {
    auto& s = h.s;
    const std::optional<std::string> name(roster_name);
    if (auto a = s.device_aliases.find(device_id); a != s.device_aliases.end()) {
      const std::string key = a->second;
      auto* r = h.row(key);
      if (!r) return;
      const UnifiedDeviceRow before = *r;
      store_flags(*r, h.set_row_leg(key, kLegRelay, online, "relay presence"));
      if (online) {
        r->same_account = true;
        r->tier = DeviceTier::Own;
        cap_at_reachable(*r);
        set_row_label(*r, name, kNameFromRoster);
      }
      push_row_event(ev, before, *r);
      return;
    }
    if (!online || s.rows.size() >= kUnifiedRowCap) return;
    UnifiedDeviceRow fresh;
    fresh.key = device_id;
    fresh.device_id = device_id;
    store_flags(fresh, h.set_row_leg(device_id, kLegRelay, true, "relay presence"));
    fresh.same_account = true;
    fresh.tier = DeviceTier::Own;
    fresh.peer_radio_hint = PeerRadioHint::None;
    fresh.link_state = LinkState::Reachable;
    set_row_label(fresh, name, kNameFromRoster);
    s.device_aliases[device_id] = device_id;
    ev.push_back(UnifiedEvent::appeared(fresh));
    s.rows.emplace(device_id, std::move(fresh));
  });
}

void update_friend_rows(UnifiedRegistry& reg, const std::string& account, const std::optional<std::string>& name,
                        const std::vector<std::string>& devices) {
  locked_batch(reg, true, [&](HeldRegistry& h, std::vector<UnifiedEvent>& ev) {
    held_update_friend_rows(h, account, name, devices, ev);
  });
}

void end_friend_rows(UnifiedRegistry& reg, const std::string& account) {
  locked_batch(reg, false, [&](HeldRegistry& h, std::vector<UnifiedEvent>& ev) {
    auto& s = h.s;
    std::vector<std::string> devices;
    for (auto it = s.friend_devices.begin(); it != s.friend_devices.end();) {
      if (it->second == account) {
        devices.push_back(it->first);
        it = s.friend_devices.erase(it);
      } else {
        ++it;
      }
    }
    s.online_friend_accounts.erase(account);
    h.drop_presence_entry(friend_account_key(account), "friendship ended");
    for (const auto& key : collect_friend_device_rows(h, account, devices)) drop_friend_device_row(h, key, ev);
    append_events(ev, h.remove_row(friend_placeholder_key(account)));
  });
}

void friend_lan_presence(UnifiedRegistry& reg, const std::string& account, const std::optional<std::string>& name,
                         const std::string& addr) {
  locked_batch(reg, true, [&](HeldRegistry& h, std::vector<UnifiedEvent>& ev) {
    std::vector<std::string> known;
    for (const auto& [device, owner] : h.s.friend_devices)
      if (owner == account) known.push_back(device);
    if (!collect_friend_device_rows(h, account, known).empty()) return;
    const std::string key = friend_placeholder_key(account);
    std::optional<UnifiedDeviceRow> before;
    if (auto* r = h.row(key)) {
      before = *r;
    } else if (h.s.rows.size() >= kUnifiedRowCap) {
      return;
    }
    const RowFlags flags = h.set_row_leg(key, kLegLan, true, "friend lan advert");
    auto& r = h.s.rows[key];
    r.key = key;
    store_flags(r, flags);
    r.friend_account_id = account;
    if (registry_dial_hint_allowed(addr)) r.lan_control_addr = addr;
    set_row_label(r, name, kNameFromFriend);
    cap_at_reachable(r);
    push_row_event(ev, before, r);
  });
}

void friend_lan_lost(UnifiedRegistry& reg, const std::string& account) {
  locked_batch(reg, false, [&](HeldRegistry& h, std::vector<UnifiedEvent>& ev) {
    const std::string key = friend_placeholder_key(account);
    if (!h.row(key)) return;
    h.clear_row_leg(key, kLegLan, "friend lan lost");
    clear_friend_channel(h, key, kLegLan, ev);
  });
}

bool friend_account_online(UnifiedRegistry& reg, const std::string& account) {
  return reg.locked_state().with([&](std::unique_ptr<RegistryState>& sp) {
    auto it = sp->legs.find(friend_account_key(account));
    return it != sp->legs.end() && it->second[kLegRelay].up;
  });
}

std::set<std::string> presence_online_accounts(UnifiedRegistry& reg) {
  const std::string prefix = friend_account_key("");
  return reg.locked_state().with([&](std::unique_ptr<RegistryState>& sp) {
    std::set<std::string> out;
    for (auto it = sp->legs.lower_bound(prefix); it != sp->legs.end() && it->first.starts_with(prefix); ++it) {
      if (it->second[kLegRelay].up) out.insert(it->first.substr(prefix.size()));
    }
    return out;
  });
}

bool apply_friend_presence_rows(UnifiedRegistry& reg, const FriendPresenceReport& report) {
  const bool was_online = friend_account_online(reg, report.account);
  const std::string& account = report.account;
  locked_batch(reg, true, [&](HeldRegistry& h, std::vector<UnifiedEvent>& ev) {
    auto& s = h.s;
    held_update_friend_rows(h, account, report.name, report.known_devices, ev);
    if (report.online_devices) {
      s.online_friend_accounts.insert(account);
    } else {
      s.online_friend_accounts.erase(account);
    }
    std::set<std::string> made;
    if (report.online) {
      (void)h.set_row_leg(friend_account_key(account), kLegRelay, true, "friend account presence");
      if (report.online_devices && !report.online_devices->empty() && !report.known_devices.empty()) {
        for (const auto& device : *report.online_devices) {
          const auto& known = report.known_devices;
          if (std::find(known.begin(), known.end(), device) == known.end()) continue;
          if (s.device_aliases.contains(device)) continue;
          if (s.rows.size() > kUnifiedRowCap - 1) break;
          UnifiedDeviceRow fresh;
          fresh.key = device;
          fresh.device_id = device;
          s.rows.emplace(device, std::move(fresh));
          s.device_aliases[device] = device;
          s.friend_devices[device] = account;
          made.insert(device);
        }
      }
    } else {
      h.clear_row_leg(friend_account_key(account), kLegRelay, "friend account offline");
    }
    const auto keys = collect_friend_device_rows(h, account, report.known_devices);
    for (const auto& key : keys) {
      const bool is_new = made.contains(key);
      upsert_friend_row(h, key, account, report.name, report.online, report.online_devices, is_new, ev);
    }
    const std::string placeholder = friend_placeholder_key(account);
    if (!keys.empty()) {
      append_events(ev, h.remove_row(placeholder));
    } else if (report.online) {
      auto* p = h.row(placeholder);
      if (!p && s.rows.size() >= kUnifiedRowCap) return;
      std::optional<UnifiedDeviceRow> before;
      if (p) before = *p;
      const RowFlags flags = h.set_row_leg(placeholder, kLegRelay, true, "friend presence");
      auto& r = s.rows[placeholder];
      r.key = placeholder;
      store_flags(r, flags);
      r.friend_account_id = account;
      set_row_label(r, report.name, kNameFromFriend);
      cap_at_reachable(r);
      push_row_event(ev, before, r);
    } else {
      clear_friend_channel(h, placeholder, kLegRelay, ev);
    }
  });
  return was_online;
}

std::array<std::uint8_t, 8> friend_advert_tag(const crypto::ByteArray<32>& key, const crypto::ByteArray<32>& identity,
                                              std::uint64_t counter) {
  std::vector<std::uint8_t> info(kFriendAdvertLabel.begin(), kFriendAdvertLabel.end());
  info.insert(info.end(), identity.begin(), identity.end());
  for (int shift = 56; shift >= 0; shift -= 8) info.push_back(static_cast<std::uint8_t>(counter >> shift));
  const auto prk = crypto::hkdf_sha256_extract(std::nullopt, key);
  const auto okm = crypto::hkdf_sha256_expand(prk.key(), info, 8);
  std::array<std::uint8_t, 8> tag{};
  std::copy_n(okm.view().begin(), 8, tag.begin());
  return tag;
}

}  // namespace qv::discovery
