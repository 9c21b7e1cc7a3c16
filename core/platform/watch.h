// A watched value: one current value with a version that advances on every
// change, and an asynchronous wait for the next change from Asio coroutines.
//
//   Watch<NetCostClass> cost{NetCostClass::Unknown};
//   auto sub = cost.subscribe();                 // takes the current version as seen
//   cost.publish(NetCostClass::Offline);         // changed: version + 1, waiters woken
//   WatchWake w = co_await sub.changed();        // Changed (at once: an unseen version)
//
// Thread-safe: publish, get, close and the waits may run on any thread at the
// same time. One lock guards the value, the version and the waiters, so a
// publish compares and stores in one step and each real change wakes every
// waiter exactly once. Waiters are resumed by posting to their own executor,
// never on the publishing thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace qv::platform {

// How a wait for the next change ended.
enum class WatchWake : std::uint8_t {
  Changed,    // a version newer than the subscriber's was published
  Closed,     // the watch was closed and no unseen change is left
  Cancelled,  // the waiting coroutine's cancellation slot fired
};

namespace detail {

// The part of a watch that does not depend on the value type: the lock, the
// version, the closed flag and the parked waiters. Lives in a shared_ptr so
// subscribers and parked waits may outlive the Watch object itself.
class WatchCore : public std::enable_shared_from_this<WatchCore> {
 public:
  WatchCore();
  ~WatchCore();
  WatchCore(const WatchCore&) = delete;
  WatchCore& operator=(const WatchCore&) = delete;

  // Guards the version, the flag, the waiters and the typed value beside them.
  std::mutex& mutex() const { return mu_; }

  std::uint64_t version_locked() const { return version_; }
  bool closed_locked() const { return closed_; }

  // Advances the version (the caller holds the lock and has just changed the
  // value) and wakes every parked waiter with Changed after `lock` is released.
  void changed_and_unlock(std::unique_lock<std::mutex>& lock);
  // Marks the watch closed and wakes every parked waiter with Closed. Idempotent.
  void close();

  // Completes with Changed once the version differs from `seen` (and sets
  // `seen` to the version read), with Closed when the watch is closed and
  // nothing unseen is left, or with Cancelled when the caller is cancelled.
  // `seen` must stay alive until the wait completes.
  boost::asio::awaitable<WatchWake> wait_changed(std::uint64_t& seen);

 private:
  struct Pending;
  struct CancelHook;
  void cancel_pending(const std::shared_ptr<Pending>& p);

  mutable std::mutex mu_;
  std::uint64_t version_ = 0;
  bool closed_ = false;
  struct Waiters;
  std::unique_ptr<Waiters> waiters_;
};

template <class T>
struct WatchState : WatchCore {
  explicit WatchState(T v) : value(std::move(v)) {}
  T value;  // guarded by mutex()
};

}  // namespace detail

// A receiver of a Watch<T>: remembers the last version it has seen.
// Use one subscriber from one coroutine at a time.
template <class T>
class WatchSubscriber {
 public:
  // The current value (which need not be the one that caused the last wake).
  T get() const {
    std::lock_guard lock(state_->mutex());
    return state_->value;
  }
  // True when a version newer than the seen one has been published.
  bool has_changed() const {
    std::lock_guard lock(state_->mutex());
    return state_->version_locked() != seen_;
  }
  // Waits for the next change after the seen version and marks the newest
  // version as seen. Completes at once when an unseen change is already there.
  // The subscriber must outlive the wait.
  boost::asio::awaitable<WatchWake> changed() { return state_->wait_changed(seen_); }

 private:
  template <class>
  friend class Watch;
  WatchSubscriber(std::shared_ptr<detail::WatchState<T>> s, std::uint64_t seen) : state_(std::move(s)), seen_(seen) {}
  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;
};

template <class T>
class Watch {
 public:
  explicit Watch(T initial = T{}) : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  // Closes the watch: parked waiters complete with Closed.
  ~Watch() { state_->close(); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  T get() const {
    std::lock_guard lock(state_->mutex());
    return state_->value;
  }
  // Starts at 0 and advances by 1 with every change.
  std::uint64_t version() const {
    std::lock_guard lock(state_->mutex());
    return state_->version_locked();
  }
  // Stores `value`. When it differs from the held value, advances the version,
  // wakes every waiter and returns true; an equal value changes nothing.
  // A closed watch still stores and versions the value; no wait parks on it.
  bool publish(T value) {
    std::unique_lock lock(state_->mutex());
    if (state_->value == value) return false;
    state_->value = std::move(value);
    state_->changed_and_unlock(lock);
    return true;
  }
  // Ends all present and future waits with Closed (once no change is unseen).
  void close() { state_->close(); }
  bool closed() const {
    std::lock_guard lock(state_->mutex());
    return state_->closed_locked();
  }
  // A subscriber that has seen the current version.
  WatchSubscriber<T> subscribe() const {
    std::lock_guard lock(state_->mutex());
    return WatchSubscriber<T>(state_, state_->version_locked());
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

}  // namespace qv::platform
