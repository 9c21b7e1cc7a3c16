#include "core/services/sessions/timeouts/session_timeouts.h"

#include <algorithm>

namespace qv::sessions {

SessionTimeouts::ms heal_backoff(std::uint32_t attempts, const SessionTimeouts& t) {
  // Multiplied step by step so a large count stops at the cap instead of
  // overflowing.
  SessionTimeouts::ms wait = t.heal_backoff_first;
  for (std::uint32_t a = 0; a < attempts && wait < t.heal_backoff_cap; ++a) wait *= std::max<std::uint32_t>(t.heal_backoff_factor, 1);
  return std::min(wait, t.heal_backoff_cap);
}

}  // namespace qv::sessions
