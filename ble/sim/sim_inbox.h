// Deliveries to one party on the simulated medium: each runs on the party's
// strand once the medium's latency has passed on the clock, in the order it
// was sent. One pump per inbox keeps that order; a constant latency keeps
// the due times in it too. What is due at once waits in one ready list that a
// single strand handler drains, so a burst of frames wakes the party's queue
// once, as a radio takes a burst of writes in one pass of its queue. Private
// to ble/sim.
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

  // Runs `fn` on the strand after what is already ready.
  void run_soon(std::function<void()> fn) {
    {
      std::lock_guard lock(ready_mu_);
      ready_.push_back(std::move(fn));
      if (draining_) return;
      draining_ = true;
    }
    // A drain that never runs (the strand's context went first) lets go of
    // what waits: the deliveries hold their party, which holds this inbox.
    boost::asio::post(strand_, [ticket = std::make_shared<Ticket>(shared_from_this())] {
      ticket->ran = true;
      ticket->inbox->drain_ready();
    });
  }

  void push(std::function<void()> fn) {
    if (latency_ms_ == 0) {
      run_soon(std::move(fn));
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
  struct Ticket {
    explicit Ticket(std::shared_ptr<SimInbox> i) : inbox(std::move(i)) {}
    ~Ticket() {
      if (!ran) inbox->abandon();
    }
    std::shared_ptr<SimInbox> inbox;
    bool ran = false;
  };

  // Drops every waiting delivery, outside the locks.
  void abandon() {
    std::deque<std::function<void()>> ready;
    std::deque<std::pair<std::uint64_t, std::function<void()>>> queued;
    {
      std::lock_guard lock(ready_mu_);
      ready.swap(ready_);
      draining_ = false;
    }
    {
      std::lock_guard lock(mu_);
      queued.swap(queue_);
      pumping_ = false;
    }
  }

  static boost::asio::awaitable<void> pump(std::shared_ptr<SimInbox> self) {
    // The frame goes unfinished when the strand's context does: let go then.
    Ticket ticket(self);
    for (;;) {
      std::uint64_t next = 0;
      {
        std::lock_guard lock(self->mu_);
        if (self->queue_.empty()) {
          self->pumping_ = false;
          ticket.ran = true;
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

  void drain_ready() {
    std::deque<std::function<void()>> batch;
    for (;;) {
      {
        std::lock_guard lock(ready_mu_);
        if (ready_.empty()) {
          draining_ = false;
          return;
        }
        batch.swap(ready_);
      }
      for (auto& fn : batch) fn();
      batch.clear();
    }
  }

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  const WaitClock& clock_;
  const std::uint64_t latency_ms_;
  std::mutex mu_;
  std::deque<std::pair<std::uint64_t, std::function<void()>>> queue_;
  bool pumping_ = false;
  std::mutex ready_mu_;
  std::deque<std::function<void()>> ready_;
  bool draining_ = false;
};

}  // namespace qv::ble::sim
