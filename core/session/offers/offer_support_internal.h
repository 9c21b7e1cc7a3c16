// What the offer services of the session share: the offer book, the
// listener handle cloned out of its slot (so it is called with no lock
// held), the clock their waits run on, the bounded wait for a worker, and
// their log target.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/domain/named_mutex.h"
#include "core/platform/runtime/plain_thread.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/platform/wait_clock.h"
#include "core/platform/watch.h"
#include "core/ports/offer_listener.h"
#include "core/services/offers/offer_book.h"
#include "core/session/core_session.h"
#include "core/session/log_targets.h"

namespace qv::session::offer_support {

inline constexpr std::string_view kOfferLog = kPresenceLogTarget;

// The first `n` bytes of an id or status, as log lines carry them.
inline std::string id_head(std::string_view text, std::size_t n) { return std::string(text.substr(0, n)); }

inline offers::OfferBook& offer_book(CoreSession& core) { return *core.offers().book; }

inline std::shared_ptr<OfferListener> offer_listener(CoreSession& core) {
  return core.offer_listener_slot().with([](const std::shared_ptr<OfferListener>& l) { return l; });
}

inline const WaitClock& offer_wait_clock(const CoreSession& core) {
  const auto* clock = dynamic_cast<const WaitClock*>(&core.clock());
  return clock ? *clock : system_wait_clock();
}

inline std::int64_t offer_now_ms(const CoreSession& core) { return static_cast<std::int64_t>(core.clock().unix_ms()); }

// What a worker thread hands back; its waiter may have left by then.
struct WorkerOutcome {
  NamedMutex<std::optional<Status>> result{"offer worker result lock"};
  platform::Watch<std::uint64_t> done{0};
  void finish(Status s) {
    result.with([&](std::optional<Status>& r) { r = std::move(s); });
    done.publish(1);
  }
  std::optional<Status> taken() {
    return result.with([](std::optional<Status>& r) { return r; });
  }
};

// Sleeps on `clock` until `deadline_ms` or until `outcome` is finished,
// whichever comes first; blocks this plain thread on `runtime`.
inline void wait_for_worker(SafeRuntime& runtime, platform::WatchSubscriber<std::uint64_t>& seen, const WaitClock& clock,
                            std::uint64_t deadline_ms) {
  (void)runtime.block_on([](platform::WatchSubscriber<std::uint64_t>& sub, const WaitClock* c,
                            std::uint64_t until) -> boost::asio::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto woken = sub.changed();
    (void)co_await (std::move(woken) || c->sleep_until(until));
  }(seen, &clock, deadline_ms));
}

// Runs `work` on a plain thread of its own and waits for its result at most
// `limit_ms` on the core's clock, holding the core only while it reads the
// runtime and the clock. None when the limit passed first: the worker runs
// on and its result is dropped. A worker that cannot start gives that error;
// a closed core gives Cancelled. Call it from a plain thread.
inline std::optional<Status> run_bounded_worker(const std::weak_ptr<CoreSession>& weak, std::function<Status()> work,
                                                std::uint64_t limit_ms) {
  std::shared_ptr<SafeRuntime> runtime;
  const WaitClock* clock = nullptr;
  if (auto core = weak.lock()) {
    runtime = core->runtime();
    clock = &offer_wait_clock(*core);
  }
  if (!runtime) return Status(fail(ErrorKind::Cancelled, "core is closed"));
  // Fixed before the work starts: whatever the work does happens inside the bound.
  const std::uint64_t deadline = clock->mono_ms() + limit_ms;
  auto outcome = std::make_shared<WorkerOutcome>();
  auto seen = outcome->done.subscribe();
  auto worker = PlainThread::try_start("", [outcome, work = std::move(work)] { outcome->finish(work()); });
  if (!worker) return Status(std::unexpected(std::move(worker.error())));
  worker->detach();
  wait_for_worker(*runtime, seen, *clock, deadline);
  return outcome->taken();
}

}  // namespace qv::session::offer_support
