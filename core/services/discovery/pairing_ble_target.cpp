/*
 * Answers two questions about a BLE pairing token from the unified registry: which address to
 * dial, and whether the target is hidden and must be refused. Both functions lower the token, then
 * read the registry inside its locked state; the token's alias leads to a row key, which also
 * indexes the legs and the hidden keys. They are independent, so a caller that must respect hiding
 * has to ask pair_target_hidden itself.
 */
#include "core/services/discovery/pairing_ble_target.h"

#include <cctype>

#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/services/discovery/unified_registry.h"
#include "core/services/discovery/unified_registry_internal.h"

namespace qv::discovery {
namespace detail_pairing_ble_target {

// The cast matters because std::tolower is undefined for negative char values.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace detail_pairing_ble_target

using detail_pairing_ble_target::lower;

// Works in two stages: the token's radios can only veto the call as ambiguous, while the address
// returned is the row's ble_addr, never that of the best radio.
Result<std::string> pairing_ble_target(UnifiedRegistry& registry, std::string_view token) {
  const std::string key = lower(token);
  const auto now = static_cast<std::int64_t>(registry.clock().mono_ms());
  return registry.locked_state().with([&](std::unique_ptr<RegistryState>& sp) -> Result<std::string> {
    RegistryState& s = *sp;
    if (auto radios = s.token_radios.find(key); radios != s.token_radios.end()) {
      const std::pair<const std::string, TokenRadio>* best = nullptr;
      for (const auto& r : radios->second) {
        // A radio heard exactly 5'000 ms ago still counts; at 5'001 it is ignored.
        if (registry_age(now, r.second.last_seen) > kPairingRadioFreshMs) continue;
        if (!best || r.second.last_seen >= best->second.last_seen) best = &r;
      }
      if (best) {
        std::size_t others = 0;
        for (const auto& r : radios->second) {
          if (&r == best || registry_age(now, r.second.last_seen) > kPairingRadioFreshMs) continue;
          // Counts a radio only if it was still heard after the best one first appeared, so an
          // address that fell silent before its successor started is no rival. With the best first
          // seen 9'000 ms ago and another last seen 200 ms ago, they overlap and the message says
          // 2.
          if (r.second.last_seen > best->second.first_seen) ++others;
        }
        if (others > 0) {
          return fail(ErrorKind::Transport,
                      fmt::format("BLE device {} is being advertised by {} radios at once, so which one to pair with "
                                  "is not decidable; move away from other devices, rescan and retry",
                                  token, others + 1));
        }
      }
    }
    if (auto alias = s.token_aliases.find(key); alias != s.token_aliases.end()) {
      auto row = s.rows.find(alias->second);
      if (row != s.rows.end() && row->second.ble_addr) {
        auto legs = s.legs.find(alias->second);
        bool fresh = false;
        if (legs != s.legs.end()) {
          const auto& beacon = legs->second[kLegBeacon];
          // Either leg is enough: a beacon set up to 30'000 ms ago, or a wire leg that is up,
          // whatever the beacon's age.
          fresh = (beacon.since && registry_age(now, *beacon.since) < kPairingBeaconFreshMs) || legs->second[kLegWire].up;
        }
        if (fresh) return *row->second.ble_addr;
      }
    }
    return fail(ErrorKind::Transport,
                fmt::format("BLE device {} is not in range (no fresh sighting within {}s); rescan and retry", token, 30));
  });
}

std::optional<QvError> pair_target_hidden(UnifiedRegistry& registry, std::string_view token) {
  const std::string key = lower(token);
  const bool hidden = registry.locked_state().with([&](std::unique_ptr<RegistryState>& sp) {
    RegistryState& s = *sp;
    auto alias = s.token_aliases.find(key);
    if (alias == s.token_aliases.end() || !s.hidden_keys.contains(alias->second)) return false;
    auto row = s.rows.find(alias->second);
    // Being on the LAN or reachable overrides the hidden mark.
    return row != s.rows.end() && !row->second.on_lan && !row_is_reachable(row->second);
  });
  if (!hidden) return std::nullopt;
  log::info("qv::svc::pairing", "pair refused before any dial: the target's beacon says it is hidden",
            {{"token", std::string(token.substr(0, 8))}});
  return QvError(ErrorKind::InvalidArgument, "pair target hidden: the device is not visible to people nearby");
}

}  // namespace qv::discovery
