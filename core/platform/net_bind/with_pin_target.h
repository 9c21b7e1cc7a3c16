// Carrying a pin target through an asynchronous operation.
//
// The pin target is per thread, but a coroutine may be resumed on any worker.
// `with_pin_target` therefore runs the operation on an executor wrapper: every
// step of the operation (its start, and each resumption after a wait) is
// submitted through the wrapper, which sets the thread's pin target for the
// length of that step and restores the previous one when the step returns.
// Work the operation hands to another executor (a co_spawn onto a plain
// executor, a post elsewhere) runs without the target.
//
//   auto sock = co_await with_pin_target(PinTarget::PeerGroup, pinned_connect(host, port));
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/platform/net_bind/net_binder.h"

namespace qv::platform {

// An executor that runs every function submitted to it under a PinTargetScope.
// All properties are forwarded to the inner executor, so it converts to
// any_io_executor and can drive coroutines, sockets and timers.
template <class Inner>
class PinTargetExecutor {
 public:
  PinTargetExecutor(Inner inner, PinTarget target) noexcept : inner_(std::move(inner)), target_(target) {}

  template <class Prop>
  auto query(const Prop& p) const -> decltype(boost::asio::query(std::declval<const Inner&>(), p)) {
    return boost::asio::query(inner_, p);
  }

  template <class Prop>
  auto require(const Prop& p) const
      -> PinTargetExecutor<std::decay_t<decltype(boost::asio::require(std::declval<const Inner&>(), p))>> {
    return {boost::asio::require(inner_, p), target_};
  }

  template <class Prop>
  auto prefer(const Prop& p) const
      -> PinTargetExecutor<std::decay_t<decltype(boost::asio::prefer(std::declval<const Inner&>(), p))>> {
    return {boost::asio::prefer(inner_, p), target_};
  }

  template <class F>
  void execute(F&& f) const {
    inner_.execute([t = target_, fn = std::decay_t<F>(std::forward<F>(f))]() mutable {
      PinTargetScope scope(t);
      std::move(fn)();
    });
  }

  PinTarget target() const noexcept { return target_; }

  friend bool operator==(const PinTargetExecutor& a, const PinTargetExecutor& b) noexcept {
    return a.target_ == b.target_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const PinTargetExecutor& a, const PinTargetExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
  PinTarget target_;
};

namespace detail {
// co_spawn needs a default-constructible result; Result<socket> is not.
template <class T>
boost::asio::awaitable<std::optional<T>> as_optional(boost::asio::awaitable<T> op) {
  co_return std::optional<T>(co_await std::move(op));
}
}  // namespace detail

// Runs `op` with the calling thread's pin target set to `target` during each
// of its steps, on whichever thread resumes it. Completes with op's result;
// cancellation of the caller reaches op; an exception of op is rethrown here.
// As with any Asio operation, awaiting it in a coroutine that is already
// cancelled throws operation_aborted before op starts.
template <class T>
boost::asio::awaitable<T> with_pin_target(PinTarget target, boost::asio::awaitable<T> op) {
  PinTargetExecutor<boost::asio::any_io_executor> ex(co_await boost::asio::this_coro::executor, target);
  if constexpr (std::is_void_v<T>) {
    co_await boost::asio::co_spawn(std::move(ex), std::move(op), boost::asio::use_awaitable);
  } else {
    co_return std::move(
        *co_await boost::asio::co_spawn(std::move(ex), detail::as_optional(std::move(op)), boost::asio::use_awaitable));
  }
}

}  // namespace qv::platform
