// An asynchronous mutex: a coroutine waits for it without blocking a thread,
// and a wait cancelled by the caller (a select against a timer, a task that is
// stopped) leaves the mutex as it was. Fair: waiters get it in arrival order.
//
//   auto guard = co_await mu.lock();   // released when `guard` goes
//
// Thread-safe; the mutex must outlive every guard and every pending lock().
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace qv {

class AsyncMutex {
  struct Impl;

 public:
  // Waiters wait and resume on their own executors, so a wait belongs to the
  // waiter's event loop and goes when that loop is destroyed.
  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Holds the mutex until destroyed or reset; movable.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : owner_(o.owner_) { o.owner_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept;
    ~Guard() { reset(); }
    void reset();
    bool owns() const { return owner_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(Impl* owner) : owner_(owner) {}
    Impl* owner_ = nullptr;
  };

  // Waits for the mutex. A cancelled wait throws operation_aborted, as every
  // Asio wait does, and takes nothing.
  boost::asio::awaitable<Guard> lock();
  // The mutex if it is free right now.
  std::optional<Guard> try_lock();

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv
