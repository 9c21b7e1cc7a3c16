// A bounded queue between coroutines (a mux lane's inbound items, an AWDL
// lane's chunks, a platform stream's frames): try_push never waits, push
// waits for room, pop waits for an item. The sending side closes it with
// close_sender: readers drain what is queued, then see the end. The reading
// side closes it with close_receiver: later pushes fail and what was queued is
// discarded.
//
// Thread-safe; waiters resume on their own executors and honour per-operation
// cancellation. A pop woken by kick() returns Interrupted when the caller's
// generation moved, so one waiter can follow a queue that is swapped under it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/platform/watch.h"

namespace qv {

enum class QueuePush : std::uint8_t { Queued, Full, Gone };

template <class T>
class BoundedAsyncQueue {
 public:
  explicit BoundedAsyncQueue(std::size_t capacity) : capacity_(capacity) {}

  // On Full or Gone, `item` is left as it was.
  QueuePush try_push(T& item) {
    {
      std::lock_guard lock(mu_);
      if (sender_closed_ || receiver_gone_) return QueuePush::Gone;
      if (items_.size() >= capacity_) return QueuePush::Full;
      items_.push_back(std::move(item));
    }
    wake();
    return QueuePush::Queued;
  }

  // Waits for room; false when the queue was closed (or the wait cancelled)
  // first, `item` then left as it was.
  boost::asio::awaitable<bool> push(T& item) {
    for (;;) {
      auto sub = arrivals_.subscribe();
      switch (try_push(item)) {
        case QueuePush::Queued:
          co_return true;
        case QueuePush::Gone:
          co_return false;
        case QueuePush::Full:
          break;
      }
      if (co_await sub.changed() == platform::WatchWake::Cancelled) co_return false;
    }
  }

  void close_sender() {
    {
      std::lock_guard lock(mu_);
      if (sender_closed_) return;
      sender_closed_ = true;
    }
    wake();
  }

  // Discards what is queued (destroyed after the lock is released).
  void close_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mu_);
      receiver_gone_ = true;
      dropped.swap(items_);
    }
    wake();
  }

  // Wakes every waiting pop without an item.
  void kick() { wake(); }

  enum class PopEnd : std::uint8_t { Ended, Interrupted, Cancelled };
  struct Popped {
    std::optional<T> item;  // set, or why none came
    PopEnd end = PopEnd::Ended;
  };

  // The next item; Ended once the sender closed and nothing is left.
  // With `generation`, returns Interrupted when it differs from `seen`.
  boost::asio::awaitable<Popped> pop(const std::atomic<std::uint64_t>* generation = nullptr,
                                     std::uint64_t seen = 0) {
    for (bool first = true;; first = false) {
      // A busy queue is popped without touching the wake-up watch.
      if (first) {
        if (std::optional<Popped> p = pop_now()) co_return std::move(*p);
      }
      auto sub = arrivals_.subscribe();
      {
        std::unique_lock lock(mu_);
        if (!items_.empty()) {
          Popped p{std::move(items_.front()), PopEnd::Ended};
          items_.pop_front();
          const bool was_full = items_.size() + 1 == capacity_;
          lock.unlock();
          if (was_full) wake();  // a push may wait for this room
          co_return p;
        }
        if (sender_closed_ || receiver_gone_) co_return Popped{std::nullopt, PopEnd::Ended};
      }
      if (generation && generation->load() != seen) co_return Popped{std::nullopt, PopEnd::Interrupted};
      if (co_await sub.changed() == platform::WatchWake::Cancelled) co_return Popped{std::nullopt, PopEnd::Cancelled};
    }
  }

  // The first item when one is queued, without waiting.
  std::optional<Popped> pop_now() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return std::nullopt;
    Popped p{std::move(items_.front()), PopEnd::Ended};
    items_.pop_front();
    const bool was_full = items_.size() + 1 == capacity_;
    lock.unlock();
    if (was_full) wake();
    return p;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  void wake() { arrivals_.publish(wakes_.fetch_add(1) + 1); }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::deque<T> items_;
  bool sender_closed_ = false;
  bool receiver_gone_ = false;
  std::atomic<std::uint64_t> wakes_{0};
  platform::Watch<std::uint64_t> arrivals_{0};
};

}  // namespace qv
