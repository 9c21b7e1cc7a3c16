// The three live times of this run's link to the account server, in whole
// Unix seconds. Each starts at 0 when the session opens and is never stored:
// the presence ping writes the contact and ping times, a device registration
// the contact time, a friends refresh that converged with the server the
// reconcile time. Read and written without a lock, one atomic value each.
#pragma once

#include <atomic>
#include <cstdint>

namespace qv::accounts {

struct AccountLiveTimes {
  std::atomic<std::int64_t> last_server_contact_secs{0};
  std::atomic<std::int64_t> last_presence_ping_secs{0};
  std::atomic<std::int64_t> last_friend_reconcile_secs{0};
};

}  // namespace qv::accounts
