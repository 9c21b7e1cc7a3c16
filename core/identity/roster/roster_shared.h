// The session's one shared roster: opened on first use and then handed out
// to every caller, so all of them see and change the same roster.
#pragma once

#include <filesystem>
#include <memory>

#include "core/domain/error.h"
#include "core/domain/named_mutex.h"
#include "core/identity/roster/roster_identity.h"
#include "core/identity/roster/roster_names.h"
#include "core/identity/roster/roster_store.h"
#include "core/platform/clocks.h"

namespace qv::identity {

// The session's roster cache; empty until a roster opens.
class RosterSlot {
 public:
  RosterSlot() = default;
  RosterSlot(const RosterSlot&) = delete;
  RosterSlot& operator=(const RosterSlot&) = delete;

  // Drops the cached roster (after the account key changed, or at sign-out);
  // holders of the old one keep it until they let go.
  void clear() {
    slot_.with([](std::shared_ptr<RosterStore>& s) { s.reset(); });
  }
  // The cached roster, or nullptr when none is open.
  std::shared_ptr<RosterStore> current() const {
    return slot_.with([](const std::shared_ptr<RosterStore>& s) { return s; });
  }
  // Caches `roster` (an open roster, or nullptr to drop the cached one).
  void replace(std::shared_ptr<RosterStore> roster) {
    slot_.with([&](std::shared_ptr<RosterStore>& s) { s = std::move(roster); });
  }

 private:
  friend Result<std::shared_ptr<RosterStore>> roster_shared(RosterSlot&, const std::filesystem::path&,
                                                            const RosterIdentity&, const Clock&);
  NamedMutex<std::shared_ptr<RosterStore>> slot_{kRosterLockName};
};

// The cached roster, or the roster RosterStore::open gives (then cached).
// Open errors are returned and leave the slot empty. The slot's lock is held
// across the open, so concurrent first callers open the roster once. Blocks
// on the disk at the first call.
Result<std::shared_ptr<RosterStore>> roster_shared(RosterSlot& slot, const std::filesystem::path& data_dir,
                                                   const RosterIdentity& identity,
                                                   const Clock& clock = system_clock());

}  // namespace qv::identity
