#include "core/services/discovery/unified_registry.h"

#include <algorithm>
#include <limits>

#include <boost/asio/ip/address.hpp>

#include "core/domain/utf8.h"
#include "core/platform/net_bind/ip_scope.h"
#include "core/services/discovery/unified_registry_internal.h"

namespace qv::discovery {

namespace {

bool registry_leg_touched(const PresenceLeg& l) { return l.up || l.since.has_value(); }

}  // namespace

std::optional<boost::asio::ip::address> registry_hint_ip(const std::string& addr) {
  std::string host = addr;
  if (auto colon = addr.rfind(':'); colon != std::string::npos) host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto ip = boost::asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  return ip;
}

bool registry_ip_dialable(const boost::asio::ip::address& ip) {
  const auto scope = platform::classify_ip_scope(ip);
  return scope != platform::IpScope::LinkLocal && scope != platform::IpScope::UniqueLocal &&
         scope != platform::IpScope::Shared;
}

bool registry_dial_hint_allowed(const std::string& addr) {
  if (addr.empty()) return false;
  auto ip = registry_hint_ip(addr);
  return !ip || registry_ip_dialable(*ip);
}

namespace {

bool registry_row_trusted(const UnifiedDeviceRow& r) {
  return r.paired || r.same_account || r.friend_account_id.has_value();
}

// A row that names another device than `device_id`. Such a row is never
// folded into that device's: its aliases would follow, and with them the
// other device's adverts.
bool registry_row_of_another_device(const UnifiedDeviceRow* r, std::string_view device_id) {
  return r != nullptr && r->device_id && *r->device_id != device_id;
}

}  // namespace

std::int64_t registry_age(std::int64_t now, std::int64_t then) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(now, then, &out)) {
    return then < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

void set_row_label(UnifiedDeviceRow& row, const std::optional<std::string>& name, std::uint8_t priority) {
  if (!name) return;
  const auto trimmed = trim_unicode_space(*name);
  if (trimmed.empty() || priority < row.name_priority) return;
  row.display_name = std::string(trimmed);
  row.name_priority = priority;
}

bool row_is_reachable(const UnifiedDeviceRow& row) { return registry_row_trusted(row) || row.on_server; }

void push_row_event(std::vector<UnifiedEvent>& events, const std::optional<UnifiedDeviceRow>& before,
                    const UnifiedDeviceRow& after) {
  if (!before) {
    events.push_back(UnifiedEvent::appeared(after));
  } else if (!(*before == after)) {
    events.push_back(UnifiedEvent::updated(after));
  }
}

// --- legs and presence ------------------------------------------------------

namespace {

void registry_update_state(HeldRegistry& h, const std::string& key, std::string_view reason) {
  const auto& legs = h.s.legs[key];
  const bool seen = std::any_of(legs.begin(), legs.end(), [](const PresenceLeg& l) { return l.up; });
  h.s.presence_states.update(key, seen, h.now, reason, h.out);
}

}  // namespace

RowFlags HeldRegistry::set_row_leg(const std::string& key, int leg_index, bool up, std::string_view reason) {
  auto& l = s.legs[key][static_cast<std::size_t>(leg_index)];
  l.up = up;
  if (up) l.since = now;
  registry_update_state(*this, key, reason);
  return flags_of(key);
}

void HeldRegistry::clear_row_leg(const std::string& key, int leg_index, std::string_view reason) {
  auto& l = s.legs[key][static_cast<std::size_t>(leg_index)];
  l.up = false;
  l.since.reset();
  registry_update_state(*this, key, reason);
}

void HeldRegistry::touch_lane(const std::string& key, int leg_index, std::string_view reason) {
  s.legs[key][static_cast<std::size_t>(leg_index)].since = now;
  registry_update_state(*this, key, reason);
}

void HeldRegistry::drop_presence_entry(const std::string& key, std::string_view reason) {
  s.legs.erase(key);
  s.presence_states.remove(key, reason, out);
}

RowFlags HeldRegistry::flags_of(const std::string& key) const {
  auto it = s.legs.find(key);
  if (it == s.legs.end()) return {};
  const auto& l = it->second;
  return RowFlags{l[kLegLan].up, l[kLegBeacon].up || l[kLegWire].up, l[kLegRelay].up};
}

void HeldRegistry::apply_flags(UnifiedDeviceRow& r) const {
  const auto f = flags_of(r.key);
  r.on_lan = f.on_lan;
  r.on_ble = f.on_ble;
  r.on_server = f.on_server;
}

const PresenceLeg* HeldRegistry::leg(const std::string& key, int leg_index) const {
  auto it = s.legs.find(key);
  return it == s.legs.end() ? nullptr : &it->second[static_cast<std::size_t>(leg_index)];
}

bool HeldRegistry::beacon_fresh(const std::string& key) const {
  const auto* b = leg(key, kLegBeacon);
  return b && b->since && registry_age(now, *b->since) <= kBeaconStaleMs;
}

// --- rows -------------------------------------------------------------------

UnifiedDeviceRow* HeldRegistry::row(const std::string& key) {
  auto it = s.rows.find(key);
  return it == s.rows.end() ? nullptr : &it->second;
}

PeerRadioHint HeldRegistry::peer_radio_hint(const UnifiedDeviceRow& r) const {
  if (!r.device_id || !s.own_device_id || !r.on_ble || r.on_lan || !s.own_link.wifi_on) return PeerRadioHint::None;
  auto it = s.peer_link.find(*r.device_id);
  if (it == s.peer_link.end()) return PeerRadioHint::None;
  const auto& peer = it->second;
  if (!peer.wifi_on) return PeerRadioHint::PeerWifiOff;
  if (!peer.caps_present || !s.own_link.caps_present || (peer.on_lan && s.own_link.on_lan)) {
    return PeerRadioHint::None;
  }
  return ports.election_needs_candidates(*s.own_device_id, *r.device_id) ? PeerRadioHint::NoDirectLink
                                                                          : PeerRadioHint::None;
}

std::vector<UnifiedEvent> HeldRegistry::remove_row(const std::string& key) {
  auto it = s.rows.find(key);
  if (it == s.rows.end()) return {};
  UnifiedDeviceRow removed = std::move(it->second);
  s.rows.erase(it);
  if (removed.device_id) s.peer_link.erase(*removed.device_id);
  removed.peer_radio_hint = PeerRadioHint::None;
  for (auto a = s.token_aliases.begin(); a != s.token_aliases.end();) {
    if (a->second == key) {
      s.token_radios.erase(a->first);
      a = s.token_aliases.erase(a);
    } else {
      ++a;
    }
  }
  std::erase_if(s.device_aliases, [&](const auto& a) { return a.second == key; });
  s.hidden_keys.erase(key);
  drop_presence_entry(key, "entry removed");
  return {UnifiedEvent::lost(key)};
}

std::vector<UnifiedEvent> HeldRegistry::merge_into(const std::string& survivor, const std::string& loser) {
  auto it = s.rows.find(loser);
  if (it == s.rows.end()) return {};
  UnifiedDeviceRow l = std::move(it->second);
  s.rows.erase(it);
  s.hidden_keys.erase(loser);
  for (auto& [token, target] : s.token_aliases) {
    if (target == loser) target = survivor;
  }
  for (auto& [id, target] : s.device_aliases) {
    if (target == loser) target = survivor;
  }
  PresenceLegs lost_legs{};
  if (auto lit = s.legs.find(loser); lit != s.legs.end()) lost_legs = lit->second;
  drop_presence_entry(loser, "merge");
  if (std::any_of(lost_legs.begin(), lost_legs.end(), registry_leg_touched)) {
    auto& mine = s.legs[survivor];
    for (int i = 0; i < 4; ++i) {
      auto& a = mine[static_cast<std::size_t>(i)];
      const auto& b = lost_legs[static_cast<std::size_t>(i)];
      a.up = a.up || b.up;
      if (i == kLegBeacon) {
        if (b.since) a.since = b.since;
      } else if (a.since && b.since) {
        a.since = std::max(*a.since, *b.since);
      } else if (b.since) {
        a.since = b.since;
      }
    }
    registry_update_state(*this, survivor, "merge");
  }
  if (auto* sr = row(survivor)) {
    apply_flags(*sr);
    auto keep = [](auto& mine, const auto& theirs) {
      if (!mine) mine = theirs;
    };
    keep(sr->friend_account_id, l.friend_account_id);
    keep(sr->ble_addr, l.ble_addr);
    keep(sr->ble_token, l.ble_token);
    keep(sr->rssi, l.rssi);
    keep(sr->lan_control_addr, l.lan_control_addr);
    keep(sr->device_type, l.device_type);
    keep(sr->os, l.os);
    if (l.name_priority > sr->name_priority) {
      sr->display_name = l.display_name;
      sr->name_priority = l.name_priority;
    }
    sr->paired = sr->paired || l.paired;
    sr->same_account = sr->same_account || l.same_account;
    sr->tier = std::min(sr->tier, l.tier);
  }
  return {UnifiedEvent::lost(loser)};
}

std::optional<std::string> HeldRegistry::resolve_row_key(const std::optional<std::string>& token,
                                                         const std::optional<std::string>& device_id,
                                                         std::vector<UnifiedEvent>& events) {
  std::optional<std::string> a, b;
  if (device_id) {
    if (auto it = s.device_aliases.find(*device_id); it != s.device_aliases.end()) a = it->second;
  }
  if (token) {
    if (auto it = s.token_aliases.find(*token); it != s.token_aliases.end()) b = it->second;
  }
  if (a && b && *a != *b) {
    auto lost = merge_into(*a, *b);
    events.insert(events.end(), lost.begin(), lost.end());
    return a;
  }
  return a ? a : b;
}

std::vector<UnifiedEvent> HeldRegistry::absorb_friend_placeholder(const std::string& key,
                                                                  const std::string& device_id) {
  auto it = s.friend_devices.find(device_id);
  if (it == s.friend_devices.end()) return {};
  const std::string placeholder = "friend:" + it->second;
  if (placeholder == key || !s.rows.contains(placeholder)) return {};
  return merge_into(key, placeholder);
}

void HeldRegistry::apply_friend_device(UnifiedDeviceRow& r) const {
  if (!r.device_id) return;
  auto it = s.friend_devices.find(*r.device_id);
  if (it == s.friend_devices.end()) return;
  if (r.tier != DeviceTier::Own) r.tier = DeviceTier::Friend;
  r.friend_account_id = it->second;
}

// --- the registry -----------------------------------------------------------

UnifiedRegistry::UnifiedRegistry(RegistryPorts& ports, const Clock& clock)
    : ports_(ports), clock_(clock), state_("unified devices lock", std::make_unique<RegistryState>(clock)) {}

UnifiedRegistry::~UnifiedRegistry() = default;

void UnifiedRegistry::set_listener(std::shared_ptr<UnifiedListener> listener) {
  listener_.with([&](auto& slot) { slot = std::move(listener); });
}

void UnifiedRegistry::set_own_device_id(std::string device_id) {
  state_.with([&](auto& s) { s->own_device_id = std::move(device_id); });
}

void UnifiedRegistry::notify(const std::vector<UnifiedEvent>& events) {
  if (events.empty()) return;
  auto listener = listener_.with([](auto& slot) { return slot; });
  if (!listener) return;
  for (const auto& e : events) {
    switch (e.kind) {
      case UnifiedEvent::Kind::Appeared: listener->on_device_appeared(e.row); break;
      case UnifiedEvent::Kind::Updated: listener->on_device_updated(e.row); break;
      case UnifiedEvent::Kind::Lost: listener->on_device_lost(e.key); break;
    }
  }
}

std::vector<UnifiedDeviceRow> UnifiedRegistry::snapshot() {
  std::vector<UnifiedDeviceRow> rows = state_.with([](auto& s) {
    std::vector<UnifiedDeviceRow> out;
    out.reserve(s->rows.size());
    for (const auto& [key, r] : s->rows) out.push_back(r);
    return out;
  });
  for (auto& r : rows) {
    if (r.device_id && ports_.is_revoked(*r.device_id)) {
      r.same_account = false;
      if (r.tier == DeviceTier::Own) r.tier = DeviceTier::Stranger;
    }
  }
  return rows;
}

void UnifiedRegistry::upsert_lan_advert(const NearbyDevice& d) {
  const auto record = ports_.lookup_pairing_record(d.device_id);
  const bool paired = record.has_value();
  // Every visible device broadcasts its identity token, so an advert's token
  // proves only what the device's own pairing record derives as well.
  const bool token_proven = record && d.identity_token && !record->ble_token.empty() &&
                            record->ble_token == *d.identity_token;
  const bool same_account = ports_.is_account_sibling(d.device_id);
  const auto pairing_addr = ports_.pairing_peer_addr(d.device_id);
  const std::string control_addr = pairing_addr ? *pairing_addr : d.control_addr;
  sm::TableOutput out;
  auto events = state_.with([&](auto& sp) {
    HeldRegistry h{*sp, ports_, out, static_cast<std::int64_t>(clock_.mono_ms())};
    auto ev = h.sweep();
    auto& s = h.s;
    std::string key = d.device_id;
    if (auto a = s.device_aliases.find(d.device_id); a != s.device_aliases.end()) key = a->second;
    std::optional<UnifiedDeviceRow> before;
    if (auto* r = h.row(key)) {
      before = *r;
    } else if (s.rows.size() >= kUnifiedRowCap) {
      return ev;
    } else {
      UnifiedDeviceRow fresh;
      fresh.key = key;
      s.rows.emplace(key, fresh);
    }
    // The row the token points to is folded into the advertiser's only when
    // it is no other device's (a beacon row) and nothing vouches for it, or
    // the token is proven. A row of another device id is never folded: its
    // aliases would follow, and that device's adverts would land here. An
    // unproven token that is taken stays where it is.
    std::optional<std::string> token = d.identity_token;
    if (token) {
      if (auto t = s.token_aliases.find(*token); t != s.token_aliases.end() && t->second != key) {
        const std::string other = t->second;
        const auto* o = h.row(other);
        const bool another_device = registry_row_of_another_device(o, d.device_id);
        if (!o || (!another_device && (token_proven || !registry_row_trusted(*o)))) {
          auto lost = h.merge_into(key, other);
          ev.insert(ev.end(), lost.begin(), lost.end());
        } else if (!token_proven) {
          token.reset();
        }
      }
    }
    auto absorbed = h.absorb_friend_placeholder(key, d.device_id);
    ev.insert(ev.end(), absorbed.begin(), absorbed.end());

    auto& r = *h.row(key);
    // An advert proves nothing about who sent it: a row that a pairing, the
    // roster or a friend vouches for keeps its label and fields, and the advert
    // only refreshes the LAN leg and the dial hint (every dial is checked by
    // the session handshake) and fills what is still empty.
    const bool trusted = registry_row_trusted(r) || paired || same_account;
    h.set_row_leg(key, kLegLan, true, "lan advert");
    h.apply_flags(r);
    r.device_id = d.device_id;
    r.peer_radio_hint = h.peer_radio_hint(r);
    if (registry_dial_hint_allowed(control_addr)) r.lan_control_addr = control_addr;
    if (!trusted || !r.display_name) set_row_label(r, d.display_name, kNameFromDevice);
    if (!d.device_type.empty() && (!trusted || !r.device_type)) r.device_type = d.device_type;
    if (d.os && (!trusted || !r.os)) r.os = d.os;
    r.paired = r.paired || paired;
    if (same_account) {
      r.same_account = true;
      r.tier = DeviceTier::Own;
    }
    if (!r.ble_token && token) r.ble_token = token;
    h.apply_friend_device(r);
    if (r.link_state == LinkState::Offline || r.link_state == LinkState::Failed) r.link_state = LinkState::Reachable;
    s.device_aliases[d.device_id] = key;
    if (token) s.token_aliases[*token] = key;
    push_row_event(ev, before, r);
    return ev;
  });
  out.flush();
  // The address goes in the book before anyone hears of the device: a send
  // started on that news reads the book for its LAN rung.
  if (pairing_addr) {
    ports_.record_lan_address(d.device_id, *pairing_addr, clock_.unix_ms());
  } else if (same_account && !d.control_addr.empty()) {
    // A sibling found by LAN discovery alone: the send ladder's LAN rung reads
    // the address book, not this registry.
    ports_.record_lan_address(d.device_id, d.control_addr, clock_.unix_ms());
  }
  notify(events);
  // A paired device heard at another address (its other network, once the
  // first is gone) is looked for there next.
  if (paired && !pairing_addr && registry_dial_hint_allowed(d.control_addr)) {
    ports_.note_paired_peer_lan(d.device_id, d.control_addr);
  }
}

void UnifiedRegistry::upsert_paired(std::string_view device_id_view) {
  const std::string device_id(device_id_view);
  auto record = ports_.lookup_pairing_record(device_id);
  if (!record) return;
  const bool own = ports_.is_account_sibling(device_id);
  sm::TableOutput out;
  auto events = state_.with([&](auto& sp) {
    HeldRegistry h{*sp, ports_, out, static_cast<std::int64_t>(clock_.mono_ms())};
    auto ev = h.sweep();
    auto& s = h.s;
    const std::optional<std::string> token =
        record->ble_token.empty() ? std::nullopt : std::optional<std::string>(record->ble_token);
    // A row of another device id that advertised this token first stays its
    // own: only the token moves to the paired device.
    std::optional<std::string> fold = token;
    if (auto t = token ? s.token_aliases.find(*token) : s.token_aliases.end(); t != s.token_aliases.end()) {
      if (registry_row_of_another_device(h.row(t->second), device_id)) fold.reset();
    }
    std::string key = h.resolve_row_key(fold, device_id, ev).value_or(device_id);
    std::optional<UnifiedDeviceRow> before;
    if (auto* r = h.row(key)) {
      before = *r;
    } else {
      UnifiedDeviceRow fresh;
      fresh.key = key;
      s.rows.emplace(key, fresh);
    }
    auto absorbed = h.absorb_friend_placeholder(key, device_id);
    ev.insert(ev.end(), absorbed.begin(), absorbed.end());
    auto& r = *h.row(key);
    r.device_id = device_id;
    r.paired = true;
    if (token) r.ble_token = token;
    if (own) {
      r.same_account = true;
      r.tier = DeviceTier::Own;
    }
    h.apply_friend_device(r);
    set_row_label(r, record->name.empty() ? std::nullopt : std::optional<std::string>(record->name), kNameFromDevice);
    if (!record->device_type.empty()) r.device_type = record->device_type;
    s.device_aliases[device_id] = key;
    if (token) s.token_aliases[*token] = key;
    push_row_event(ev, before, r);
    return ev;
  });
  out.flush();
  notify(events);
}

void UnifiedRegistry::relabel_roster(const std::vector<std::pair<std::string, std::string>>& devices) {
  std::vector<UnifiedEvent> events;
  state_.with([&](auto& sp) {
    auto& s = *sp;
    for (const auto& [device_id, name] : devices) {
      auto alias = s.device_aliases.find(device_id);
      const std::string key = alias != s.device_aliases.end() ? alias->second : device_id;
      auto it = s.rows.find(key);
      if (it == s.rows.end()) continue;
      const UnifiedDeviceRow before = it->second;
      UnifiedDeviceRow& r = it->second;
      r.same_account = true;
      r.tier = DeviceTier::Own;
      set_row_label(r, name, kNameFromRoster);
      if (!(r == before)) push_row_event(events, before, r);
    }
  });
  notify(events);
}

namespace {

// Turns the server leg of each of `keys` to `up`, reporting the rows it changed.
std::vector<UnifiedEvent> set_relay_legs(HeldRegistry& h, const std::vector<std::string>& keys, bool up,
                                         std::string_view reason) {
  std::vector<UnifiedEvent> ev;
  for (const auto& key : keys) {
    auto* r = h.row(key);
    if (!r) continue;
    const UnifiedDeviceRow before = *r;
    h.set_row_leg(key, kLegRelay, up, reason);
    h.apply_flags(*r);
    push_row_event(ev, before, *r);
  }
  return ev;
}

}  // namespace

void UnifiedRegistry::set_relay_presence(std::string_view device_id, bool online) {
  sm::TableOutput out;
  auto events = state_.with([&](auto& sp) {
    HeldRegistry h{*sp, ports_, out, static_cast<std::int64_t>(clock_.mono_ms())};
    auto alias = h.s.device_aliases.find(std::string(device_id));
    if (alias == h.s.device_aliases.end()) return std::vector<UnifiedEvent>{};
    return set_relay_legs(h, {alias->second}, online, "relay presence");
  });
  out.flush();
  notify(events);
}

void UnifiedRegistry::relay_registration_dropped() {
  sm::TableOutput out;
  auto events = state_.with([&](auto& sp) {
    HeldRegistry h{*sp, ports_, out, static_cast<std::int64_t>(clock_.mono_ms())};
    std::vector<std::string> up;
    for (const auto& [key, legs] : h.s.legs) {
      if (legs[kLegRelay].up) up.push_back(key);
    }
    return set_relay_legs(h, up, false, "registration dropped");
  });
  out.flush();
  notify(events);
}

}  // namespace qv::discovery
