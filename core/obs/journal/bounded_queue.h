// A bounded first-in first-out queue between many producers and one consumer:
// sending never waits (a full or closed queue refuses), receiving waits until a
// deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace qv::obs {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  // False (and `value` dropped) when the queue holds `capacity` items or is closed.
  bool try_send(T value) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    cv_.notify_one();
    return true;
  }

  enum class Recv { Item, Timeout, Closed };

  // Waits for the next item until `deadline`. Closed only once the queue is
  // closed and empty, so items sent before close are still received.
  template <class Clock, class Dur>
  Recv receive_until(std::chrono::time_point<Clock, Dur> deadline, T& out) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return !items_.empty() || closed_; })) return Recv::Timeout;
    if (items_.empty()) return Recv::Closed;
    out = std::move(items_.front());
    items_.pop_front();
    return Recv::Item;
  }

  // Refuses further sends and wakes the receiver.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace qv::obs
