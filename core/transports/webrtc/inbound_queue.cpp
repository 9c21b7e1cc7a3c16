/*
 * Passes messages from a blocking producer thread to a reading coroutine through one mutex-guarded
 * deque. Freed room is signalled back through a condition variable, and arrivals and closes go
 * forward through a watch carrying a version counter. The version is raised under the mutex and
 * published after it is released.
 */
#include "core/transports/webrtc/inbound_queue.h"

namespace qv::transports::webrtc {

bool InboundQueue::push_blocking(crypto::Bytes message) {
  std::uint64_t v;
  {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] { return items_.size() < capacity_ || sender_closed_ || receiver_closed_; });
    if (sender_closed_ || receiver_closed_) return false;
    items_.push_back(std::move(message));
    v = ++version_;
  }
  arrivals_.publish(v);
  return true;
}

std::optional<crypto::Bytes> InboundQueue::try_pop() {
  std::optional<crypto::Bytes> out;
  {
    std::lock_guard lock(mu_);
    if (receiver_closed_ || items_.empty()) return std::nullopt;
    out = std::move(items_.front());
    items_.pop_front();
  }
  room_.notify_one();
  return out;
}

boost::asio::awaitable<std::optional<crypto::Bytes>> InboundQueue::pop() {
  for (;;) {
    // Subscribed before the queue is looked at, so that a push or close landing between the look
    // and the wait still counts as a change.
    auto sub = arrivals_.subscribe();
    if (auto m = try_pop()) co_return m;
    {
      std::lock_guard lock(mu_);
      if (sender_closed_ || receiver_closed_) co_return std::nullopt;
    }
    if (co_await sub.changed() != platform::WatchWake::Changed) co_return std::nullopt;
  }
}

void InboundQueue::close_sender() {
  std::uint64_t v;
  {
    std::lock_guard lock(mu_);
    sender_closed_ = true;
    v = ++version_;
  }
  room_.notify_all();
  arrivals_.publish(v);
}

void InboundQueue::close_receiver() {
  // Declared outside the locked block, so the dropped messages are freed after the mutex is
  // released.
  std::deque<crypto::Bytes> dropped;
  std::uint64_t v;
  {
    std::lock_guard lock(mu_);
    receiver_closed_ = true;
    dropped.swap(items_);
    v = ++version_;
  }
  room_.notify_all();
  arrivals_.publish(v);
}

bool InboundQueue::closed() const {
  std::lock_guard lock(mu_);
  return sender_closed_ || receiver_closed_;
}

}  // namespace qv::transports::webrtc
