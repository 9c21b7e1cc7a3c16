/*
 * Holds at most one credential with its fetch time and hands out copies while it is still valid.
 * Every access goes through the named mutex, and the caller supplies the clock reading, in the
 * same seconds as the fetch time.
 */
#include "core/wires/server_signal/turn_credential_cache.h"

#include <limits>
#include <utility>

namespace qv::wires {

std::optional<TurnCredential> TurnCredentialCache::fresh(std::uint64_t now_secs) const {
  return entry_.with([&](const std::optional<Entry>& e) -> std::optional<TurnCredential> {
    if (!e) return std::nullopt;
    constexpr auto kMaxTtl = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::uint64_t ttl = e->credential.ttl_secs > kMaxTtl ? 0 : e->credential.ttl_secs;
    // Without this return, a zero ttl would be served whenever the clock reads earlier than the
    // fetch time.
    if (ttl == 0) return std::nullopt;
    // now < fetched + ttl, without forming the sum, which could overflow.
    if (now_secs < e->fetched_secs || now_secs - e->fetched_secs < ttl) return e->credential;
    return std::nullopt;
  });
}

void TurnCredentialCache::store(TurnCredential credential, std::uint64_t fetched_secs) {
  entry_.with([&](std::optional<Entry>& e) { e = Entry{std::move(credential), fetched_secs}; });
}

void TurnCredentialCache::clear() {
  entry_.with([](std::optional<Entry>& e) { e.reset(); });
}

TurnCredentialCache& process_turn_credential_cache() {
  // Never deleted, so the reference stays valid even during static destruction.
  static auto* cache = new TurnCredentialCache();
  return *cache;
}

}  // namespace qv::wires
