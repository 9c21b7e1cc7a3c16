// The roster pull a presence answer asks for: when the server's roster
// version is not the one this device last took, a sibling joined, left or
// was renamed, so one key chain check (the roster and its chain, fetched
// again and merged) runs on a thread of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

namespace qv::session {
class CoreSession;
}

namespace qv::accounts {

// Starts the check when this device is registered, `served` is present and
// differs from the link state's roster version, and no check started here
// still runs (`running` is set for as long as one does). True when one
// started. The thread holds the session weakly until it begins, does nothing
// once the session is closing, and logs its failure at debug level.
bool refetch_roster_if_behind(session::CoreSession& core, std::optional<std::int64_t> served,
                              const std::shared_ptr<std::atomic<bool>>& running);

}  // namespace qv::accounts
