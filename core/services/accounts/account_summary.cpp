#include "core/services/accounts/account_summary.h"

#include "core/domain/saturating.h"
#include "core/session/core_session.h"

namespace qv::accounts {

AccountSummary account_summary(session::CoreSession& core) {
  AccountSummary summary = load_link_state(core);
  auto& times = core.account_live_times();
  summary.last_server_contact_secs = times.last_server_contact_secs.load();
  summary.last_friend_reconcile_secs = times.last_friend_reconcile_secs.load();
  const std::int64_t ping = times.last_presence_ping_secs.load();
  const auto now = static_cast<std::int64_t>(core.clock().unix_ms() / 1000);
  summary.server_live = ping != 0 && sub_saturating(now, ping) <= core.account_timings().live_window_secs;
  return summary;
}

}  // namespace qv::accounts
