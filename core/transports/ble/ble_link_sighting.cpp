// The sighting entry: a beacon heard on the air goes to discovery (the
// unified rows and the BLE discovery listener) and nudges the auto-reconnect
// of a known peer whose link is down.
#include <algorithm>

#include "core/domain/crypto/hex.h"
#include "core/transports/ble/ble_link.h"
#include "core/wires/ble/advert_beacon.h"

namespace qv::ble {

namespace {
constexpr std::size_t kBareTokenBytes = 8;
}  // namespace

void BleLink::ble_sighting(std::string_view peer_key, crypto::ByteView beacon, std::int32_t rssi) {
  // A leading zero byte marks an advert that cannot be dialed only when a
  // whole beacon follows it: a bare rendezvous token is eight bytes of a
  // hash, and one code in 256 has a token that begins with zero.
  bool connectable = beacon.size() <= kBareTokenBytes || beacon.front() != 0;
  if (!connectable) beacon = beacon.subspan(1);
  if (connectable && beacon.empty()) {
    // An unnamed dialable advert: a candidate for a bare dial.
    const std::uint64_t now = deps_.context->clock().unix_ms();
    bare_.with([&](auto& t) { t.candidates[std::string(peer_key)] = {rssi, now}; });
    return;
  }
  auto parsed = wires::parse_ble_scan_response(beacon);
  if (!parsed) return;
  // This device's own beacons, heard back (its shown code, its identity
  // token), are neither dialed nor reported as a device nearby.
  if (is_own_beacon_token(parsed->token)) return;
  std::uint64_t token = 0;
  for (std::uint8_t b : parsed->token) token = (token << 8) | b;
  // A token heard only on an advert nobody can dial: the same device may be
  // among the unnamed dialable adverts nearby. The likeliest of them stands
  // in for the sighted peripheral, and admission lets its link through only
  // when its own advert carried the token.
  std::string candidate;
  const bool bare = !connectable && !parsed->identity_form;
  if (bare) {
    auto picked = bare_dial_on_sighting(token, rssi);
    if (!picked) return;
    candidate = std::move(*picked);
    peer_key = candidate;
    connectable = true;
  }
  // Any other dialable token may be the one a typed code or a scanned card
  // waits for.
  if (!parsed->identity_form && connectable &&
      deps_.receivers.quick_code->on_rendezvous_sighting(peer_key, parsed->token, rssi))
    return;
  if (!parsed->identity_form && connectable && !bare) note_heard_token(peer_key, parsed->token, rssi);
  BleSighting s;
  s.peer_key = std::string(peer_key);
  s.identity_form = parsed->identity_form;
  s.hidden = parsed->hidden;
  s.token_hex = crypto::hex_lower(crypto::ByteView(parsed->token.data(), parsed->token.size()));
  s.rssi = rssi;
  if (deps_.discovery) deps_.discovery->on_ble_sighting(s);
  // Taken out of its lock first: the listener may take its own.
  if (auto listener = discovery_listener_.with([](const auto& l) { return l; }))
    listener->on_device_found(resolve_ble_peer_id(peer_key), crypto::ByteView(parsed->token.data(), parsed->token.size()),
                              rssi);
  // What the bare dial weighs: dialable adverts, and the token each carried
  // (a candidate standing in for another advert carried nothing itself).
  if (connectable && !parsed->identity_form && !bare)
    bare_.with([&](auto& t) { t.sightings[std::string(peer_key)] = token; });
  if (!connectable || !parsed->identity_form) return;
  const std::string device = resolve_ble_peer_id(peer_key);
  if (!trust().peer_tier(device)) return;
  reconnect_peer_upsert(device, peer_key);
}

void BleLink::note_heard_token(std::string_view peer_key, const std::array<std::uint8_t, 8>& token, std::int32_t rssi) {
  const std::uint64_t now = deps_.context->clock().mono_ms();
  recent_tokens_.with([&](auto& m) {
    if (!m.contains(peer_key) && m.size() >= kRecentTokenSightings) {
      auto oldest = std::min_element(m.begin(), m.end(), [](const auto& x, const auto& y) { return x.second.at < y.second.at; });
      m.erase(oldest);
    }
    m.insert_or_assign(std::string(peer_key), HeardToken{token, rssi, now});
  });
}

std::optional<BleLink::TokenSighting> BleLink::recent_rendezvous_sighting(const std::array<std::uint8_t, 8>& token) const {
  const std::uint64_t now = deps_.context->clock().mono_ms();
  return recent_tokens_.with([&](const auto& m) -> std::optional<TokenSighting> {
    const HeardToken* best = nullptr;
    const std::string* key = nullptr;
    for (const auto& [k, h] : m) {
      if (h.token != token || now - h.at > kRecentTokenSightingMs) continue;
      if (!best || h.at > best->at) best = &h, key = &k;
    }
    if (!best) return std::nullopt;
    return TokenSighting{*key, best->rssi};
  });
}

bool BleLink::is_own_beacon_token(const std::array<std::uint8_t, 8>& token) const {
  if (advertised_rendezvous_token() == token) return true;
  const auto& own = deps_.identity.visible_key_hex;
  return own && *own == crypto::hex_lower(crypto::ByteView(token.data(), token.size()));
}

void BleLink::set_ble_discovery_listener(std::shared_ptr<BleDiscoveryListener> listener) {
  discovery_listener_.with([&](auto& l) { l = std::move(listener); });
}

std::optional<std::string> BleLink::bare_dial_on_sighting(std::uint64_t token, std::int32_t rssi) {
  const std::uint64_t now = deps_.context->clock().unix_ms();
  return bare_.with([&](auto& t) {
    t.prune(now);
    return t.on_sighting(token, rssi, now);
  });
}

bool BleLink::bare_dial(std::string_view key) {
  const std::uint64_t now = deps_.context->clock().unix_ms();
  return bare_.with([&](auto& t) { return t.dial_ended(key, now); });
}

}  // namespace qv::ble
