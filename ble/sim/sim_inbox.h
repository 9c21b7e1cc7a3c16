// Deliveries to one party on the simulated medium: each runs on the party's
// strand once the medium's latency has passed on the clock, in the order it
// was sent. One pump per inbox keeps that order; a constant latency keeps
// the due times in it too. Private to ble/sim.
//
// Thread-safe: any thread may push.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "core/platform/wait_clock.h"

namespace qv::ble::sim {

class SimInbox : public std::enable_shared_from_this<SimInbox> {
 public:
  SimInbox(boost::asio::strand<boost::asio::any_io_executor> strand, const WaitClock& clock, std::uint64_t latency_ms)
      : strand_(std::move(strand)), clock_(clock), latency_ms_(latency_ms) {}

  const boost::asio::strand<boost::asio::any_io_executor>& strand() const { return strand_; }

  void push(std::function<void()> fn) {
    if (latency_ms_ == 0) {
      boost::asio::post(strand_, std::move(fn));
      return;
    }
    const std::uint64_t due = clock_.mono_ms() + latency_ms_;
    {
      std::lock_guard lock(mu_);
      queue_.emplace_back(due, std::move(fn));
      if (pumping_) return;
      pumping_ = true;
    }
    boost::asio::co_spawn(strand_, pump(shared_from_this()), boost::asio::detached);
  }

 private:
  static boost::asio::awaitable<void> pump(std::shared_ptr<SimInbox> self) {
    for (;;) {
      std::uint64_t next = 0;
      {
        std::lock_guard lock(self->mu_);
        if (self->queue_.empty()) {
          self->pumping_ = false;
          co_return;
        }
        next = self->queue_.front().first;
      }
      co_await self->clock_.sleep_until(next);
      std::function<void()> fn;
      {
        std::lock_guard lock(self->mu_);
        fn = std::move(self->queue_.front().second);
        self->queue_.pop_front();
      }
      fn();
    }
  }

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  const WaitClock& clock_;
  const std::uint64_t latency_ms_;
  std::mutex mu_;
  std::deque<std::pair<std::uint64_t, std::function<void()>>> queue_;
  bool pumping_ = false;
};

}  // namespace qv::ble::sim
