#include "core/session/account_link/roster_refetch.h"

#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/platform/runtime/plain_thread.h"
#include "core/services/accounts/account_summary.h"
#include "core/session/account_link/account_link.h"
#include "core/session/account_link/key_chain_heal.h"
#include "core/session/core_session.h"

namespace qv::accounts {

bool refetch_roster_if_behind(session::CoreSession& core, std::optional<std::int64_t> served,
                              const std::shared_ptr<std::atomic<bool>>& running) {
  if (!served || *served < 0) return false;
  const AccountSummary link = account_summary(core);
  if (!link.registered || link.account_id.empty() || link.roster_version == static_cast<std::uint64_t>(*served))
    return false;
  if (running->exchange(true)) return false;
  std::weak_ptr<session::CoreSession> weak = core.weak_from_this();
  auto started = PlainThread::try_start("", [weak = std::move(weak), running] {
    if (auto c = weak.lock(); c && !c->stopping()) {
      if (auto checked = run_key_chain_check(*c); !checked)
        log::debug(kAccountLinkLogTarget,
                   fmt::format("roster refetch after version mismatch failed: {}", format_qv_error(checked.error())));
    }
    running->store(false);
  });
  if (!started) {
    running->store(false);
    log::debug(kAccountLinkLogTarget,
               fmt::format("roster refetch after version mismatch failed: {}", format_qv_error(started.error())));
    return false;
  }
  started->detach();
  return true;
}

}  // namespace qv::accounts
