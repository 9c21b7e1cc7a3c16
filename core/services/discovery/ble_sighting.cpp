/*
 * Takes a beacon heard by the radio from its token to a registry row. The token is first matched
 * against the known device keys, and a bare rotating token that matches none gets no further than
 * the throttled log. Otherwise the row is found or made and updated under the state lock, and the
 * resulting events are logged and sent to the listener once it is released. Last, a matched device
 * may be handed to the reconnect ports, even when the full table refused it a row.
 */
#include "core/services/discovery/ble_sighting.h"

#include <algorithm>
#include <cctype>

#include "core/domain/crypto/hex.h"
#include "core/domain/crypto/sha256.h"
#include "core/obs/log.h"
#include "core/services/discovery/discovery_names.h"
#include "core/services/discovery/unified_registry.h"
#include "core/services/discovery/unified_registry_internal.h"
#include "core/wires/ble/advert_beacon.h"

namespace qv::discovery {

namespace {

// An address not heard this long is dropped from its token's radios.
constexpr std::int64_t kTokenRadioStaleMs = 5'001;

std::string ble_device_id_of(const std::array<std::uint8_t, 32>& key) {
  return crypto::hex_lower(crypto::sha256_digest(key));
}

// A token cannot be turned back into a key, so each candidate key goes through the same derivation
// and the results are compared.
bool ble_token_of(const std::array<std::uint8_t, 32>& key, const std::array<std::uint8_t, 8>& token) {
  return wires::derive_ble_visible_key(key) == token;
}

std::optional<std::string> non_empty(const std::string& s) {
  return s.empty() ? std::nullopt : std::optional<std::string>(s);
}

// The unsigned char parameter matters: std::tolower is undefined for a negative char.
std::string lowercase(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

BleTokenMatch resolve_ble_token(const std::array<std::uint8_t, 8>& token, RegistryPorts& ports) {
  BleTokenMatch m;
  for (const auto& record : ports.ble_pairing_identities()) {
    if (!ble_token_of(record.identity, token)) continue;
    m.device_id = ble_device_id_of(record.identity);
    m.display_name = non_empty(record.name);
    m.device_type = non_empty(record.device_type);
    m.paired_match = true;
    m.same_account_match = ports.is_account_sibling(*m.device_id);
    return m;
  }
  for (const auto& cert : ports.ble_roster_devices()) {
    if (!ble_token_of(cert.device_key, token)) continue;
    const std::string id = ble_device_id_of(cert.device_key);
    // A revoked device is no sibling; a friend's device may still match.
    if (ports.is_revoked(id)) break;
    m.device_id = id;
    m.display_name = ports.device_display_name(id, cert.name);
    m.device_type = non_empty(cert.device_type);
    m.same_account_match = true;
    return m;
  }
  // A friend match carries only the id, taken from the record and not hashed from the beacon key;
  // name and type stay unset.
  for (const auto& friend_device : ports.ble_friend_devices()) {
    if (!ble_token_of(friend_device.beacon_key, token)) continue;
    m.device_id = friend_device.device_id;
    return m;
  }
  return m;
}

std::optional<std::uint32_t> UnresolvedBeaconLog::should_log(const std::string& token_hex, std::uint64_t now_ms) {
  return table_.with([&](Table& t) -> std::optional<std::uint32_t> {
    auto it = t.entries.find(token_hex);
    // A wall clock that stepped back fails the first comparison, so the token is logged at once
    // and its window restarts from the earlier time.
    if (it != t.entries.end() && now_ms >= it->second.last_ms &&
        now_ms - it->second.last_ms < kUnresolvedBeaconLogWindowMs) {
      if (it->second.suppressed < UINT32_MAX) ++it->second.suppressed;
      return std::nullopt;
    }
    if (it == t.entries.end()) {
      if (t.entries.size() >= kUnresolvedBeaconLogCap) {
        // The order is given once, at insertion, so the token entered first goes even if it was
        // logged a moment ago, and its suppressed count goes with it.
        auto oldest = std::min_element(t.entries.begin(), t.entries.end(),
                                       [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
        t.entries.erase(oldest);
      }
      it = t.entries.emplace(token_hex, Entry{}).first;
      it->second.order = t.next_order++;
    }
    const std::uint32_t suppressed = it->second.suppressed;
    it->second.last_ms = now_ms;
    it->second.suppressed = 0;
    return suppressed;
  });
}

void UnifiedRegistry::unified_ble_sighting(const BleSighting& sighting) {
  const std::string token = crypto::hex_lower(crypto::ByteView(sighting.token.data(), sighting.token.size()));
  const BleTokenMatch match = resolve_ble_token(sighting.token, ports_);
  // Rows without a device id are keyed by token, so giving an unknown rotating token a row would
  // add another at every rotation.
  if (!match.device_id && !sighting.identity_form) {
    if (auto suppressed = unresolved_log_.should_log(token, clock_.unix_ms())) {
      log::debug(kBleWireLogTarget, "dropped an unresolved rotating beacon (no unified row)",
                 {{"token", token.substr(0, 8)}, {"suppressed", *suppressed}});
    }
    return;
  }
  const bool unpaired = match.device_id && ports_.is_unpaired_peer(*match.device_id);
  sm::TableOutput out;
  auto events = state_.with([&](auto& sp) {
    HeldRegistry h{*sp, ports_, out, static_cast<std::int64_t>(clock_.mono_ms())};
    // The sweep's events are returned on both paths out of this lambda, so a sighting dropped at
    // the cap still delivers them.
    auto ev = h.sweep();
    auto& s = h.s;
    std::string key = h.resolve_row_key(token, match.device_id, ev)
                          .value_or(match.device_id ? *match.device_id : "ble:" + token);
    // Stays empty for a new row; for a known one it is a copy, because the writes below change the
    // row in place and push_row_event needs both states.
    std::optional<UnifiedDeviceRow> before;
    if (auto* r = h.row(key)) {
      before = *r;
    } else if (s.rows.size() >= kUnifiedRowCap) {
      return ev;  // a full table drops a new device's sighting
    } else {
      UnifiedDeviceRow fresh;
      fresh.key = key;
      s.rows.emplace(key, fresh);
    }
    if (match.device_id) {
      auto absorbed = h.absorb_friend_placeholder(key, *match.device_id);
      ev.insert(ev.end(), absorbed.begin(), absorbed.end());
    }
    h.set_row_leg(key, kLegBeacon, true, "ble beacon");
    auto& r = *h.row(key);
    h.apply_flags(r);
    r.ble_addr = sighting.addr;
    r.ble_token = token;
    r.rssi = sighting.rssi;
    if (match.device_id) r.device_id = match.device_id;
    set_row_label(r, match.display_name, kNameFromDevice);
    if (!r.device_type && match.device_type) r.device_type = match.device_type;
    // A sighting can turn paired and same_account on but never off, and a peer under the unpair
    // guard does not turn paired on.
    r.paired = r.paired || (match.paired_match && !unpaired);
    r.same_account = r.same_account || match.same_account_match;
    // std::min lets a sighting move the tier only towards the lower enum value, never back.
    r.tier = std::min(r.tier, match.same_account_match ? DeviceTier::Own : DeviceTier::Stranger);
    h.apply_friend_device(r);
    // Hearing a beacon proves presence only, so any link state other than these two is left alone.
    if (r.link_state == LinkState::Offline || r.link_state == LinkState::Failed) r.link_state = LinkState::Reachable;

    auto& radios = s.token_radios[token];
    const std::string addr = lowercase(sighting.addr);
    // An address already known keeps its entry and only has last_seen moved. Stamping comes before
    // the prune, so the address just heard survives it; another one last heard 5000 ms ago stays,
    // and at 5001 ms it goes.
    auto [radio, fresh_radio] = radios.try_emplace(addr, TokenRadio{h.now, h.now});
    radio->second.last_seen = h.now;
    std::erase_if(radios, [&](const auto& e) { return registry_age(h.now, e.second.last_seen) >= kTokenRadioStaleMs; });

    s.token_aliases[token] = key;
    if (match.device_id) s.device_aliases[*match.device_id] = key;
    if (sighting.hidden) {
      s.hidden_keys.insert(key);
    } else {
      s.hidden_keys.erase(key);
    }
    push_row_event(ev, before, r);
    return ev;
  });
  out.flush();
  for (const auto& e : events) {
    if (e.kind == UnifiedEvent::Kind::Appeared && e.row.on_ble) {
      log::info(kBleWireLogTarget, "unified row APPEARED from a BLE beacon", {{"key", e.key}, {"addr", sighting.addr}});
    } else if (e.kind == UnifiedEvent::Kind::Lost) {
      log::info(kBleWireLogTarget, "unified row LOST (merged away or reaped) on a BLE sighting", {{"key", e.key}});
    }
  }
  notify(events);

  // Nudge the reconnect machinery towards a trusted device it may dial.
  if (!match.device_id) return;
  const std::string& id = *match.device_id;
  // A peer that already has a live BLE link is upserted but not noted as dialed.
  auto upsert = [&] {
    ports_.reconnect_peer_upsert(id, sighting.addr);
    if (!ports_.has_ble_handle_link(id)) ports_.reconnect_dialed_note(id, sighting.addr);
  };
  // A pairing record is enough for the nudge unless the unpair guard is on. A roster or friend
  // device must pass may_dial_peer instead, and has no parked sessions resumed.
  if (match.paired_match) {
    if (unpaired) return;
    upsert();
    ports_.resume_parked_sessions(id);
    ports_.arm_auto_reconnect(id);
  } else if (ports_.may_dial_peer(id)) {
    upsert();
    ports_.arm_auto_reconnect(id);
  }
}

}  // namespace qv::discovery
