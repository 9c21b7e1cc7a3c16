#include "desktop/clipboard/fpipc/fp_start_latch.h"

#include <fmt/format.h>

#include <chrono>

namespace qv::desktop::fpipc {

void FpStartLatch::sweep(std::uint64_t now) {
  std::erase_if(states_, [&](const auto& kv) {
    return kv.second.kind != State::Kind::Pending && now - kv.second.at_ms >= memory_ms_;
  });
}

void FpStartLatch::wake() {
  std::lock_guard lk(mu_);
  cv_.notify_all();
}

std::size_t FpStartLatch::waiting() {
  std::lock_guard lk(mu_);
  return waiting_;
}

FpResult<void> FpStartLatch::start(const std::string& id, const std::function<FpResult<void>()>& run) {
  std::unique_lock lk(mu_);
  sweep(clock_.mono_ms());
  std::uint64_t wait_began = 0;
  bool waiting = false;
  // Counted out under the lock however the wait ends (declared after it, so
  // it goes first).
  struct Counted {
    std::size_t& n;
    const bool& on;
    ~Counted() {
      if (on) --n;
    }
  } counted{waiting_, waiting};
  for (;;) {
    auto it = states_.find(id);
    if (it == states_.end()) {
      states_[id] = State{};
      lk.unlock();
      FpResult<void> r = run();
      lk.lock();
      State& s = states_[id];
      s.kind = r ? State::Kind::Done : State::Kind::Failed;
      s.message = r ? std::string() : r.error();
      s.at_ms = clock_.mono_ms();
      cv_.notify_all();
      return r;
    }
    if (it->second.kind == State::Kind::Done) return {};
    if (it->second.kind == State::Kind::Failed) return std::unexpected(it->second.message);
    const std::uint64_t now = clock_.mono_ms();
    if (!waiting) {
      waiting = true;
      ++waiting_;
      wait_began = now;
    }
    if (now - wait_began >= wait_ms_) {
      std::string message = fmt::format("that transfer did not start within {} s", wait_ms_ / 1000);
      states_[id] = State{State::Kind::Failed, message, now};
      cv_.notify_all();
      return std::unexpected(message);
    }
    // The bound is read from the clock, so a stepped clock ends the wait at
    // the next wake-up; real time only paces the look.
    cv_.wait_for(lk, std::chrono::milliseconds(std::min<std::uint64_t>(wait_ms_ - (now - wait_began), 100)));
  }
}

}  // namespace qv::desktop::fpipc
