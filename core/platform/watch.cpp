#include "core/platform/watch.h"

#include <functional>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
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
