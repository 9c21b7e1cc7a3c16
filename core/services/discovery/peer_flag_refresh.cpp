// The peer radio hint of a row kept current when the link data it is computed
// from changes (a peer's link-state line, this device's Wi-Fi, a grant).
#include "core/services/discovery/unified_registry.h"
#include "core/services/discovery/unified_registry_internal.h"

namespace qv::discovery {
namespace peer_flag_refresh_detail {

// True when the stored hint of `key` changed.
bool rewrite_hint(HeldRegistry& h, const std::string& key) {
  auto* r = h.row(key);
  if (!r) return false;
  const PeerRadioHint fresh = h.peer_radio_hint(*r);
  if (fresh == r->peer_radio_hint) return false;
  r->peer_radio_hint = fresh;
  return true;
}

}  // namespace peer_flag_refresh_detail

std::optional<UnifiedDeviceRow> UnifiedRegistry::refresh_peer_flag(std::string_view key) {
  sm::TableOutput out;
  auto changed = state_.with([&](auto& sp) -> std::optional<UnifiedDeviceRow> {
    HeldRegistry h{*sp, ports_, out, static_cast<std::int64_t>(clock_.mono_ms())};
    const std::string k(key);
    if (!peer_flag_refresh_detail::rewrite_hint(h, k)) return std::nullopt;
    return *h.row(k);
  });
  out.flush();
  return changed;
}

void UnifiedRegistry::refresh_peer_flags() {
  sm::TableOutput out;
  auto events = state_.with([&](auto& sp) {
    HeldRegistry h{*sp, ports_, out, static_cast<std::int64_t>(clock_.mono_ms())};
    std::vector<UnifiedEvent> ev;
    for (auto& [key, row] : h.s.rows) {
      if (peer_flag_refresh_detail::rewrite_hint(h, key)) ev.push_back(UnifiedEvent::updated(row));
    }
    return ev;
  });
  out.flush();
  notify(events);
}

}  // namespace qv::discovery
