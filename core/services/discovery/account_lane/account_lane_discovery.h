// The running account lane of one core session: its sender and receiver
// loops on threads of their own ("qv-acct-advert", "qv-acct-recv"), sharing
// one stop flag and one live state. A new start shuts the previous run down
// first, so at most one runs.
//
// Thread-safe.
#pragma once

#include <memory>

#include "core/domain/error.h"
#include "core/domain/named_mutex.h"
#include "core/platform/runtime/plain_thread.h"
#include "core/services/discovery/account_lane/advert_engine.h"

namespace qv::discovery {

class AccountLaneDiscovery {
 public:
  AccountLaneDiscovery() = default;
  ~AccountLaneDiscovery();
  AccountLaneDiscovery(const AccountLaneDiscovery&) = delete;
  AccountLaneDiscovery& operator=(const AccountLaneDiscovery&) = delete;

  // Shuts down a running lane, then starts both loops with `config` (its stop
  // flag and live state are replaced by fresh ones). Internal when a thread
  // cannot be started; nothing runs then.
  Status start(AdvertEngineConfig config);
  // Raises the stop flag, clears the replay set and waits for both loops
  // (each ends within one receive slice or one pause slice). Harmless when
  // nothing runs.
  void stop();
  // True while both loops were started and neither raised the stop flag.
  bool running() const;

 private:
  struct Run {
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<LiveDiscoveryState> live;
    PlainThread sender;
    PlainThread receiver;
  };
  static void shut_down(Run& run);

  NamedMutex<Run> run_{"live_discovery lock"};
};

}  // namespace qv::discovery
