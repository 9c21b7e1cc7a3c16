// The live times of this run's link to the account server, in whole Unix
// seconds. Each starts at 0 when the session opens and is never stored:
// every successful server call through the self-healing layer writes the
// contact time, the presence ping the ping time, a friends refresh that
// converged with the server the reconcile time, and a self-heal attempt the
// heal time. Read and written without a lock, one atomic value each; the
// session holds them by shared handle so that a server client built from it
// may note an outcome after the session is gone.
#pragma once

#include <atomic>
#include <cstdint>

namespace qv::accounts {

struct AccountLiveTimes {
  std::atomic<std::int64_t> last_server_contact_secs{0};
  std::atomic<std::int64_t> last_presence_ping_secs{0};
  std::atomic<std::int64_t> last_friend_reconcile_secs{0};
  // The last self-heal re-registration attempt: at most one per heal interval.
  std::atomic<std::int64_t> last_heal_secs{0};
};

}  // namespace qv::accounts
