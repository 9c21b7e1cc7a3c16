// The LAN discovery across an account change: the last start leaves a hook
// that starts discovery again with the same listener, so that adverts carry
// the new identity; losing the account stops a running discovery and
// remembers to bring it back when an account is there again.
#pragma once

#include <atomic>
#include <functional>

#include "core/domain/error.h"
#include "core/domain/named_mutex.h"

namespace qv::session {

// What the last start_discovery left behind. Each member may be empty.
struct DiscoveryVerbs {
  std::function<Status()> start_again;    // start_discovery with the last start's listener
  std::function<void()> stop;             // stop_discovery
  std::function<bool()> is_discovering;
};

class DiscoveryRestart {
 public:
  // Every start_discovery replaces the hook.
  void store(DiscoveryVerbs verbs);
  // stop_discovery: a stopped discovery does not come back by itself.
  void note_stopped() { resume_ = false; }

  // The account-change step. Without an account a running discovery is
  // stopped and marked to resume; with one, a discovery that was marked or
  // still runs is started again (a failure is logged as "discovery restart
  // after an account change failed: {}" and dropped). Call with no lock held.
  void on_account_change(bool has_account);

  bool resume_pending() const { return resume_; }

 private:
  NamedMutex<DiscoveryVerbs> verbs_{"discovery restart lock"};
  std::atomic<bool> resume_{false};
};

}  // namespace qv::session
