/*
 * Runs a blocking job on a detached thread while a coroutine waits for it up to a deadline. The
 * thread stores its answer under the mutex and then publishes `ended`; the waiter wakes on that or
 * on the clock and settles the outcome under the same mutex. Shared ownership keeps the state
 * alive for whichever side finishes last.
 */
#include "core/session/nearby_host/seed_epoch_install.h"

#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/platform/runtime/plain_thread.h"
#include "core/platform/watch.h"

namespace qv::session {
namespace detail_seed_epoch_install {

// What the install thread and its waiter share; either may outlive the other.
struct InstallAnswer {
  std::mutex mu;
  std::optional<Status> answer;  // guarded by mu
  bool waiter_gone = false;      // guarded by mu
  platform::Watch<bool> ended{false};
};

}  // namespace detail_seed_epoch_install

using detail_seed_epoch_install::InstallAnswer;

boost::asio::awaitable<Status> run_seed_epoch_install(std::string peer, SeedEpochInstallJob job,
                                                      std::function<bool()> stopping, const WaitClock& clock,
                                                      std::chrono::milliseconds wait) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto shared = std::make_shared<InstallAnswer>();
  auto ended = shared->ended.subscribe();
  const std::uint64_t deadline = clock.mono_ms() + static_cast<std::uint64_t>(wait.count());
  // Unnamed: the install belongs to whichever exchange handed it over.
  PlainThread::start("", [shared, peer, job = std::move(job), stopping = std::move(stopping)]() mutable {
    if (stopping && stopping()) {
      shared->ended.publish(true);
      return;
    }
    // Runs without the lock, so a slow job cannot block the waiter when it gives up.
    Status done = job();
    bool unheard = false;
    {
      std::lock_guard lock(shared->mu);
      unheard = shared->waiter_gone;
      if (!unheard) shared->answer = done;
    }
    if (unheard && !done) {
      log::warn("qv::svc::account", fmt::format("seed heal failed: {}", format_qv_error(done.error())), {{"peer", peer}});
    }
    shared->ended.publish(true);
  }).detach();

  while (!ended.get() && clock.mono_ms() < deadline) {
    auto won = co_await (ended.changed() || clock.sleep_until(deadline));
    if (won.index() == 1 || std::get<0>(won) != platform::WatchWake::Changed) break;
  }
  // The answer is looked at before anything else, so one stored just as the deadline passes is
  // still returned. Otherwise `waiter_gone` is set under this same lock, and a job finishing later
  // sees it and logs its own failure.
  std::lock_guard lock(shared->mu);
  if (shared->answer) co_return std::move(*shared->answer);
  if (ended.get()) co_return fail(ErrorKind::Internal, "seed-epoch: the install thread vanished");
  shared->waiter_gone = true;
  co_return fail(ErrorKind::Transport, "seed-epoch: the install is still running");
}

}  // namespace qv::session
