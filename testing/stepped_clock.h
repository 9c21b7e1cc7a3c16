// A WaitClock that moves only when a test steps it. Sleepers wake on the step
// that reaches their deadline, and only then: a step wakes nobody whose
// deadline lies ahead, so its cost is that of the work due, as a real clock's
// tick would be. Between steps the test drives its io_context (poll) so every
// coroutine runs until it waits again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/platform/wait_clock.h"
#include "core/platform/watch.h"

namespace qv::testing {

class SteppedClock final : public WaitClock {
 public:
  explicit SteppedClock(std::uint64_t mono_ms = 1'000, std::uint64_t unix_ms = 1'700'000'000'000)
      : unix_base_(unix_ms), mono_base_(mono_ms), mono_(mono_ms) {}
  // Sleepers still waiting end their sleep (as a closed clock's would).
  ~SteppedClock() {
    std::lock_guard lock(gates_mu_);
    for (auto& [deadline, gate] : gates_) gate->close();
  }
  SteppedClock(const SteppedClock&) = delete;
  SteppedClock& operator=(const SteppedClock&) = delete;

  std::uint64_t unix_ms() const override { return unix_base_ + (mono_.load() - mono_base_); }
  std::uint64_t mono_ms() const override { return mono_.load(); }
  boost::asio::awaitable<void> sleep_until(std::uint64_t deadline_ms) const override {
    Parked parked(*this, deadline_ms);
    for (;;) {
      std::shared_ptr<Gate> gate;
      std::optional<platform::WatchSubscriber<std::uint64_t>> sub;
      {
        // Subscribed under the lock a step takes: a step either sees this
        // gate or already moved the clock past the deadline.
        std::lock_guard lock(gates_mu_);
        if (mono_.load() >= deadline_ms) co_return;
        auto& slot = gates_[deadline_ms];
        if (!slot) slot = std::make_shared<Gate>(0);
        gate = slot;
        sub.emplace(gate->subscribe());
      }
      if (co_await sub->changed() != platform::WatchWake::Changed) co_return;
    }
  }
  // Moves the clock forward and wakes the sleepers whose deadline it reached.
  void advance(std::uint64_t ms) {
    std::vector<std::shared_ptr<Gate>> due;
    {
      std::lock_guard lock(gates_mu_);
      const std::uint64_t now = mono_.load() + ms;
      mono_.store(now);
      auto end = gates_.upper_bound(now);
      for (auto it = gates_.begin(); it != end; ++it) due.push_back(std::move(it->second));
      gates_.erase(gates_.begin(), end);
    }
    for (const auto& g : due) g->publish(1);
  }

  // The earliest deadline a coroutine sleeps until now; none while nobody sleeps.
  std::optional<std::uint64_t> next_sleeper() const {
    std::lock_guard lock(parked_mu_);
    if (parked_.empty()) return std::nullopt;
    return *parked_.begin();
  }

  // How many coroutines sleep on the clock now.
  std::size_t sleepers() const {
    std::lock_guard lock(parked_mu_);
    return parked_.size();
  }

  // After a step: blocks until every sleeper the step woke has run on (none
  // is left parked at a deadline the clock has reached) and at least `before`
  // sleep again, as many as slept before the step (true), or `guard` of real
  // time passes first (false). Code woken by a step takes its next deadline
  // from the clock: a second step before it has parked again moves that
  // deadline on by the step, so a bound would end late.
  bool wait_settled(std::size_t before, std::chrono::milliseconds guard) const {
    std::unique_lock lock(parked_mu_);
    return parked_cv_.wait_for(lock, guard, [&] {
      return parked_.size() >= before && (parked_.empty() || *parked_.begin() > mono_.load());
    });
  }

  // Blocks until some coroutine sleeps until `deadline_ms` (true), or `guard`
  // of real time passes first (false). Code on other threads arms its bounds
  // on its own schedule; a test that waits for the bound to be armed before
  // stepping past it never steps too early.
  bool wait_for_sleeper(std::uint64_t deadline_ms,
                        std::chrono::milliseconds guard = std::chrono::seconds(10)) const {
    return wait_for_sleepers(deadline_ms, 1, guard);
  }
  // The same for `count` sleepers at once (several threads arming one bound).
  bool wait_for_sleepers(std::uint64_t deadline_ms, std::size_t count,
                         std::chrono::milliseconds guard = std::chrono::seconds(10)) const {
    std::unique_lock lock(parked_mu_);
    return parked_cv_.wait_for(lock, guard, [&] { return parked_.count(deadline_ms) >= count; });
  }

 private:
  using Gate = platform::Watch<std::uint64_t>;
  // Registers a sleeper's deadline for as long as it sleeps.
  struct Parked {
    Parked(const SteppedClock& c, std::uint64_t d) : clock(c), it(c.park(d)) {}
    ~Parked() { clock.unpark(it); }
    const SteppedClock& clock;
    std::multiset<std::uint64_t>::iterator it;
  };
  std::multiset<std::uint64_t>::iterator park(std::uint64_t deadline_ms) const {
    std::lock_guard lock(parked_mu_);
    auto it = parked_.insert(deadline_ms);
    parked_cv_.notify_all();
    return it;
  }
  void unpark(std::multiset<std::uint64_t>::iterator it) const {
    std::lock_guard lock(parked_mu_);
    parked_.erase(it);
    parked_cv_.notify_all();
  }

  const std::uint64_t unix_base_;
  const std::uint64_t mono_base_;
  std::atomic<std::uint64_t> mono_;
  // One gate per deadline some sleeper waits for, published by the step
  // that reaches it.
  mutable std::mutex gates_mu_;
  mutable std::map<std::uint64_t, std::shared_ptr<Gate>> gates_;
  mutable std::mutex parked_mu_;
  mutable std::condition_variable parked_cv_;
  mutable std::multiset<std::uint64_t> parked_;
};

}  // namespace qv::testing
