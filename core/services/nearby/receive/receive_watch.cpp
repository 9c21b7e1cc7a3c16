/*
 * Sleeps once for the limit, then looks at a flag shared with the code that writes the reply, and
 * warns if it is still clear.
 */
#include "core/services/nearby/receive/receive_watch.h"

#include "core/obs/log.h"
#include "core/services/nearby/nearby_log_internal.h"

namespace qv::nearby {

boost::asio::awaitable<void> watch_candidate_idle(std::string session_id, std::string peer_label, std::string anchor_name,
                                                  std::shared_ptr<std::atomic<bool>> written, const WaitClock& clock,
                                                  std::chrono::milliseconds limit) {
  co_await clock.sleep_until(clock.mono_ms() + static_cast<std::uint64_t>(limit.count()));
  // Read only after the sleep: with a 15 s limit, a reply at 14 s prevents the warning and one at
  // 16 s comes too late.
  if (written->load()) co_return;
  log::warn(kNearbyLog, "candidate exchange idle — this side has not written its candidates reply; the sender is about to give up",
            {{"session", short_session(session_id)},
             {"peer", peer_label},
             {"anchor", anchor_name},
             {"idle_s", static_cast<std::uint64_t>(limit.count() / 1000)}});
}

}  // namespace qv::nearby
