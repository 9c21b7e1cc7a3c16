// The install of rotation records a sibling handed over, on a thread of its
// own: a slow key-store or file write must never hold up the lane the records
// came on, nor a runtime worker. The waiter gives up after a bound; the
// install still runs to its end and logs a failure nobody waited for.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/platform/wait_clock.h"

namespace qv::session {

using SeedEpochInstallJob = std::move_only_function<Status()>;

// Starts `job` on a new plain thread (a refused thread is fatal) and waits
// for its answer until `wait` after the start. The job's answer; Transport
// "seed-epoch: the install is still running" once the wait is over (the
// thread runs on); Internal "seed-epoch: the install thread vanished" when
// the thread ended without answering. The thread does nothing when
// `stopping` answers true as it starts. A job that fails after its waiter
// gave up logs "seed heal failed: {}" (warning, field `peer`).
boost::asio::awaitable<Status> run_seed_epoch_install(std::string peer, SeedEpochInstallJob job,
                                                      std::function<bool()> stopping, const WaitClock& clock,
                                                      std::chrono::milliseconds wait);

}  // namespace qv::session
