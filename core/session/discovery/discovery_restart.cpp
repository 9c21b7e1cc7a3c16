/*
 * Keeps the verbs of the latest start and uses them when the account changes; the resume mark
 * carries a stopped discovery from the loss of an account to the arrival of the next.
 */
#include "core/session/discovery/discovery_restart.h"

#include <fmt/format.h>

#include "core/obs/log.h"

namespace qv::session {

void DiscoveryRestart::store(DiscoveryVerbs verbs) {
  verbs_.with([&](DiscoveryVerbs& v) { v = std::move(verbs); });
}

void DiscoveryRestart::on_account_change(bool has_account) {
  // Copied out so that the verbs run with the lock released: a start stores new verbs through the
  // same lock.
  const DiscoveryVerbs verbs = verbs_.with([](const DiscoveryVerbs& v) { return v; });
  const bool running = verbs.is_discovering && verbs.is_discovering();
  if (!has_account) {
    if (!running) return;
    if (verbs.stop) verbs.stop();
    // Set after the stop, which clears it.
    resume_ = true;
    return;
  }
  // The mark is spent here, before the start is tried, so it does not survive a start that fails.
  const bool was_marked = resume_.exchange(false);
  if (!(was_marked || running) || !verbs.start_again) return;
  if (auto s = verbs.start_again(); !s) {
    log::warn("qv::svc::discovery", fmt::format("discovery restart after an account change failed: {}", s.error().text));
  }
}

}  // namespace qv::session
