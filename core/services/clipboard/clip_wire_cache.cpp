/*
 * Keeps dialled clipboard lines for reuse, with expiry driven by the caller's clock: each method
 * does its work in one hold of the lock, so concurrent pushes and fetches see whole entries.
 */
#include "core/services/clipboard/clip_wire_cache.h"

namespace qv::clipboard {

using WireMap = std::map<std::string, CachedClipWire, std::less<>>;

void ClipWireCache::store(const std::string& device_id, CachedClipWire wire) {
  entries_.with([&](WireMap& m) { m.insert_or_assign(device_id, std::move(wire)); });
}

std::optional<CachedClipWire> ClipWireCache::fresh(std::string_view device_id, std::uint64_t now_mono_ms,
                                                   std::uint64_t max_age_ms) {
  return entries_.with([&](WireMap& m) -> std::optional<CachedClipWire> {
    // Age counts only once `now_mono_ms` has reached the stored time, as the unsigned subtraction
    // would otherwise wrap and drop a new entry. Stored at 1,000 with a bound of 500, an entry
    // survives at 1,499 and goes at 1,500.
    std::erase_if(m, [&](const auto& e) {
      return now_mono_ms >= e.second.stored_mono_ms && now_mono_ms - e.second.stored_mono_ms >= max_age_ms;
    });
    auto it = m.find(device_id);
    if (it == m.end()) return std::nullopt;
    return it->second;
  });
}

void ClipWireCache::drop(std::string_view device_id) {
  entries_.with([&](WireMap& m) {
    if (auto it = m.find(device_id); it != m.end()) m.erase(it);
  });
}

void ClipWireCache::clear() {
  entries_.with([](WireMap& m) { m.clear(); });
}

}  // namespace qv::clipboard
