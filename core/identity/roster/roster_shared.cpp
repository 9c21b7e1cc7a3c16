/*
 * Hands out one roster store per slot: the first call opens it under the slot's lock and caches
 * it, and later calls return that pointer without looking at their folder, identity or clock
 * arguments.
 */
#include "core/identity/roster/roster_shared.h"

namespace qv::identity {

Result<std::shared_ptr<RosterStore>> roster_shared(RosterSlot& slot, const std::filesystem::path& data_dir,
                                                   const RosterIdentity& identity, const Clock& clock) {
  return slot.slot_.with([&](std::shared_ptr<RosterStore>& cached) -> Result<std::shared_ptr<RosterStore>> {
    if (cached) return cached;
    auto opened = RosterStore::open(data_dir, identity, clock);
    if (!opened) return std::unexpected(std::move(opened.error()));
    cached = std::shared_ptr<RosterStore>(std::move(*opened));
    return cached;
  });
}

}  // namespace qv::identity
