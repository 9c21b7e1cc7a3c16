#include "core/platform/runtime/async_mutex.h"

#include <deque>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace qv {

namespace {

// One parked lock(). Its wake-up channel lives on the waiter's own executor,
// so the pending wait belongs to the waiter's event loop: when that loop is
// destroyed the wait, and the coroutine it holds, go with it. A channel on a
// shared executor would keep such a coroutine (and whatever it owns) alive
// until that executor's own shutdown at exit, long after the objects it
// refers to are gone.
struct Waiter {
  explicit Waiter(boost::asio::any_io_executor ex) : wake(std::move(ex), 1) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  // Under Impl::mu: the mutex was handed to this waiter, which then is no
  // longer in the queue.
  bool granted = false;
};

}  // namespace

struct AsyncMutex::Impl {
  std::mutex mu;
  bool held = false;
  std::deque<Waiter*> waiters;

  // Hands the mutex to the first waiter, or frees it. Called with `mu` held.
  void pass_on_locked() {
    if (waiters.empty()) {
      held = false;
      return;
    }
    Waiter* next = waiters.front();
    waiters.pop_front();
    next->granted = true;
    // Posts the waiter's resumption; nothing runs inline under the lock.
    next->wake.try_send(boost::system::error_code{});
  }

  void unlock() {
    std::lock_guard l(mu);
    pass_on_locked();
  }

  // A waiter that leaves without the mutex: cancelled, or its coroutine is
  // destroyed with its event loop. A grant it had not taken up yet goes on.
  void abandon(Waiter& w) {
    std::lock_guard l(mu);
    if (w.granted) {
      pass_on_locked();
    } else {
      std::erase(waiters, &w);
    }
  }

  bool try_take() {
    std::lock_guard l(mu);
    if (held) return false;
    held = true;
    return true;
  }
};

AsyncMutex::AsyncMutex() : impl_(std::make_shared<Impl>()) {}
AsyncMutex::~AsyncMutex() = default;

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    reset();
    owner_ = o.owner_;
    o.owner_ = nullptr;
  }
  return *this;
}

void AsyncMutex::Guard::reset() {
  if (owner_) std::exchange(owner_, nullptr)->unlock();
}

boost::asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  // A free mutex is taken at once, without a trip through the scheduler: the
  // path of nearly every lock of a line's reader or writer.
  if (impl_->try_take()) co_return Guard(impl_.get());
  // The bookkeeping stays for as long as this frame does, even if the frame
  // is destroyed with its event loop after the mutex's owner went.
  std::shared_ptr<Impl> impl = impl_;
  Waiter w(co_await boost::asio::this_coro::executor);
  {
    std::lock_guard l(impl->mu);
    if (!impl->held) {
      impl->held = true;
      co_return Guard(impl.get());
    }
    impl->waiters.push_back(&w);
  }
  struct Leave {
    Impl& impl;
    Waiter& w;
    bool took = false;
    ~Leave() {
      if (!took) impl.abandon(w);
    }
  } leave{*impl, w};
  auto [ec] = co_await w.wake.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) throw boost::system::system_error(boost::asio::error::operation_aborted);
  leave.took = true;
  co_return Guard(impl.get());
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (!impl_->try_take()) return std::nullopt;
  return Guard(impl_.get());
}

}  // namespace qv
