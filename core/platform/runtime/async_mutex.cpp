#include "core/platform/runtime/async_mutex.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace qv {

// A channel with room for one token: the holder's token sits in it, so a
// second send waits until unlock takes the token out again. Channel sends are
// queued in order and support per-operation cancellation.
struct AsyncMutex::Impl {
  explicit Impl(boost::asio::any_io_executor ex) : slot(std::move(ex), 1) {}
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot;
  void unlock() { slot.try_receive([](boost::system::error_code) {}); }
};

AsyncMutex::AsyncMutex() : AsyncMutex(boost::asio::system_executor()) {}
AsyncMutex::AsyncMutex(boost::asio::any_io_executor ex) : impl_(std::make_unique<Impl>(std::move(ex))) {}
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
  // A free mutex is taken at once: the channel would post even a send that
  // completes immediately, a trip through the scheduler on every lock of a
  // line's reader or writer. Free means nobody waits either (unlock hands the
  // token straight to the first waiter), so this keeps the order.
  if (impl_->slot.try_send(boost::system::error_code{})) co_return Guard(impl_.get());
  co_await impl_->slot.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
  co_return Guard(impl_.get());
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  if (!impl_->slot.try_send(boost::system::error_code{})) return std::nullopt;
  return Guard(impl_.get());
}

}  // namespace qv
