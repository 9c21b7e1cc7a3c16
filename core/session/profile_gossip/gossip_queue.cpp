/*
 * Passes changed keys from editing threads to a worker that gathers them into bursts. The mutex
 * guards both the keys and the closed flag, and closing stops new keys but lets queued ones out.
 */
#include "core/session/profile_gossip/gossip_queue.h"

#include <algorithm>
#include <vector>

namespace qv::session {
namespace gossip_queue_detail {
// How often a wait for a deadline looks at the clock again.
constexpr std::chrono::milliseconds kPollSlice{5};
}  // namespace gossip_queue_detail

bool GossipQueue::push(std::string key) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    keys_.push_back(std::move(key));
  }
  cv_.notify_all();
  return true;
}

void GossipQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool GossipQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

std::optional<std::string> GossipQueue::pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !keys_.empty() || closed_; });
  // Closed alone does not end the queue; keys pushed earlier are still handed out first.
  if (keys_.empty()) return std::nullopt;
  std::string k = std::move(keys_.front());
  keys_.pop_front();
  return k;
}

std::optional<std::string> GossipQueue::pop_until(std::uint64_t deadline_ms, const Clock& clock) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Looked at before the deadline, so a key already waiting is returned even when the time is
    // up.
    if (!keys_.empty()) {
      std::string k = std::move(keys_.front());
      keys_.pop_front();
      return k;
    }
    if (closed_ || clock.mono_ms() >= deadline_ms) return std::nullopt;
    cv_.wait_for(lock, gossip_queue_detail::kPollSlice);
  }
}

void profile_gossip_worker(GossipQueue& queue, const std::function<bool(std::size_t)>& walk, const Clock& clock,
                           std::chrono::milliseconds window) {
  for (;;) {
    auto first = queue.pop();
    if (!first) break;
    std::vector<std::string> burst{std::move(*first)};
    // Fixed by the first key and not extended: with a 250 ms window, a key taken at 1000 ends the
    // burst at 1250, even if another came at 1200.
    const std::uint64_t deadline = clock.mono_ms() + static_cast<std::uint64_t>(window.count());
    while (auto more = queue.pop_until(deadline, clock)) {
      if (std::find(burst.begin(), burst.end(), *more) == burst.end()) burst.push_back(std::move(*more));
    }
    if (!walk(burst.size())) break;
  }
  // Needed when the walk ended the loop: push() then answers false instead of accepting keys
  // nobody will take.
  queue.close();
}

}  // namespace qv::session
