// The queue of changed profile keys between a local edit and the gossip
// worker, and the worker's coalescing: a burst of edits within the window
// after its first key costs one walk over the roster.
//
// Thread-safe. The waits poll the given clock in short slices, so a test's
// manual clock decides when a window ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/platform/clocks.h"

namespace qv::session {

class GossipQueue {
 public:
  // False once the queue was closed (its worker has ended).
  bool push(std::string key);
  // Ends the worker once it has drained what was pushed.
  void close();
  bool closed() const;
  // The next key; none once closed and drained.
  std::optional<std::string> pop();
  // The next key if one comes before `clock` reaches `deadline_ms`; none at
  // the deadline, or once closed and drained.
  std::optional<std::string> pop_until(std::uint64_t deadline_ms, const Clock& clock);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> keys_;
  bool closed_ = false;
};

// Runs until the queue closes or `walk` answers false (the core is gone):
// waits for a key, collects the distinct keys that come within `window`
// after it, then calls `walk` with their number. Closes the queue on the
// way out, so the next edit starts a new worker.
void profile_gossip_worker(GossipQueue& queue, const std::function<bool(std::size_t distinct_keys)>& walk,
                           const Clock& clock, std::chrono::milliseconds window);

}  // namespace qv::session
