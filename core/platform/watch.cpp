#include "core/platform/watch.h"

#include <algorithm>
#include <functional>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qv::platform::detail {

namespace asio = boost::asio;

// One parked wait. `fire` posts the waiting coroutine's resumption to its own
// executor; it is taken (and emptied) under the core's lock by whichever of
// publish, close or cancellation gets there first, so a wait completes once.
struct WatchCore::Pending {
  std::move_only_function<void(WatchWake)> fire;
  bool cancelled = false;  // the cancellation hook ran before the wait was parked
};

struct WatchCore::Waiters {
  std::vector<std::shared_ptr<Pending>> list;

  // Takes every parked wait's resumption; the caller runs them after unlocking.
  std::vector<std::move_only_function<void(WatchWake)>> take_all() {
    std::vector<std::move_only_function<void(WatchWake)>> fires;
    fires.reserve(list.size());
    for (auto& p : list) {
      fires.push_back(std::move(p->fire));
      p->fire = nullptr;
    }
    list.clear();
    return fires;
  }
};

// Installed in the waiting coroutine's cancellation slot. It may stay in the
// slot after the wait has completed; it then finds nothing to do.
struct WatchCore::CancelHook {
  std::weak_ptr<WatchCore> core;
  std::shared_ptr<Pending> pending;

  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    if (auto c = core.lock()) c->cancel_pending(pending);
  }
};

// The waits parked on watches by coroutines of one execution context. The
// context knows nothing of a handler a watch holds, so at its shutdown it
// would neither run nor destroy it: the coroutine, and whatever its frame
// holds (often the watch's owner, and so the watch), would stay alive for
// good. At shutdown every wait still parked is dropped unrun, as the context
// drops its own pending operations.
class WatchContextWaits final : public asio::execution_context::service {
 public:
  using key_type = WatchContextWaits;
  static inline asio::execution_context::id id;

  explicit WatchContextWaits(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  // `drop` forgets the wait unrun; `alive` expires once the wait is over.
  void add(std::weak_ptr<void> alive, std::move_only_function<void()> drop) {
    std::lock_guard lock(mu_);
    // Completed waits leave their entries behind; they go once the list has
    // doubled since the last sweep, so the cost per wait stays constant.
    if (entries_.size() >= sweep_at_) {
      std::erase_if(entries_, [](const Entry& e) { return e.alive.expired(); });
      sweep_at_ = std::max<std::size_t>(kFirstSweep, 2 * entries_.size());
    }
    entries_.push_back(Entry{std::move(alive), std::move(drop)});
  }

 private:
  struct Entry {
    std::weak_ptr<void> alive;
    std::move_only_function<void()> drop;
  };
  static constexpr std::size_t kFirstSweep = 16;

  void shutdown() override {
    std::vector<Entry> entries;
    {
      std::lock_guard lock(mu_);
      entries.swap(entries_);
    }
    for (auto& e : entries) {
      if (!e.alive.expired()) e.drop();
    }
  }

  std::mutex mu_;
  std::vector<Entry> entries_;
  std::size_t sweep_at_ = kFirstSweep;
};

WatchCore::WatchCore() : waiters_(std::make_unique<Waiters>()) {}
WatchCore::~WatchCore() = default;

void WatchCore::changed_and_unlock(std::unique_lock<std::mutex>& lock) {
  ++version_;
  auto fires = waiters_->take_all();
  lock.unlock();
  for (auto& f : fires) f(WatchWake::Changed);
}

void WatchCore::close() {
  std::unique_lock lock(mu_);
  if (closed_) return;
  closed_ = true;
  auto fires = waiters_->take_all();
  lock.unlock();
  for (auto& f : fires) f(WatchWake::Closed);
}

void WatchCore::cancel_pending(const std::shared_ptr<Pending>& p) {
  std::unique_lock lock(mu_);
  if (!p->fire) {
    p->cancelled = true;
    return;
  }
  auto fire = std::move(p->fire);
  p->fire = nullptr;
  std::erase(waiters_->list, p);
  lock.unlock();
  fire(WatchWake::Cancelled);
}

asio::awaitable<WatchWake> WatchCore::wait_changed(std::uint64_t& seen) {
  const auto self = shared_from_this();
  {
    std::lock_guard lock(mu_);
    if (version_ != seen) {
      seen = version_;
      co_return WatchWake::Changed;
    }
    if (closed_) co_return WatchWake::Closed;
  }
  // A coroutine that is already cancelled would throw at its next suspension;
  // report that as a value instead.
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return WatchWake::Cancelled;

  const std::uint64_t seen_now = seen;
  auto park = [this, seen_now](auto handler) {
    auto pending = std::make_shared<Pending>();
    // The hook goes in before the wait is visible to publishers: once it is
    // parked, another thread may resume the coroutine, which then owns its slot.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.template emplace<CancelHook>(CancelHook{weak_from_this(), pending});

    auto ex = asio::get_associated_executor(handler);
    // Known to the context before it is visible to publishers; a wait that
    // completes at once leaves an entry that finds nothing at shutdown.
    std::weak_ptr<WatchCore> weak_core = weak_from_this();
    std::weak_ptr<Pending> weak_pending = pending;
    asio::use_service<WatchContextWaits>(asio::query(ex, asio::execution::context))
        .add(weak_pending, [weak_core, weak_pending] {
          auto core = weak_core.lock();
          auto p = weak_pending.lock();
          if (!core || !p) return;
          std::move_only_function<void(WatchWake)> dropped;
          {
            std::lock_guard lock(core->mu_);
            dropped = std::move(p->fire);
            p->fire = nullptr;
            std::erase(core->waiters_->list, p);
          }
          // Destroying the handler destroys the coroutine, which may own this
          // watch: outside the lock, with `core` held meanwhile.
          dropped = nullptr;
        });
    std::move_only_function<void(WatchWake)> fire = [ex, h = std::move(handler)](WatchWake w) mutable {
      asio::post(ex, [h = std::move(h), w]() mutable { std::move(h)(w); });
    };

    std::unique_lock lock(mu_);
    WatchWake now;
    if (version_ != seen_now) {
      now = WatchWake::Changed;
    } else if (closed_) {
      now = WatchWake::Closed;
    } else if (pending->cancelled) {
      now = WatchWake::Cancelled;
    } else {
      pending->fire = std::move(fire);
      waiters_->list.push_back(std::move(pending));
      return;
    }
    lock.unlock();
    fire(now);
  };
  const WatchWake wake =
      co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(WatchWake)>(park, asio::use_awaitable);
  if (wake == WatchWake::Changed) {
    std::lock_guard lock(mu_);
    seen = version_;
  }
  co_return wake;
}

}  // namespace qv::platform::detail
