// A count of pieces of work still ending that a process waits to see reach
// zero before it returns from main. Its holders keep one for the whole
// process and never destroy it: the last piece may finish on a thread of its
// own while the process's statics go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qv {

class PendingCount {
 public:
  void add() {
    std::lock_guard lock(mutex_);
    ++pending_;
  }
  void done() {
    std::lock_guard lock(mutex_);
    --pending_;
    ended_.notify_all();
  }
  void wait_for_zero() {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return pending_ == 0; });
  }
  // False when some were still pending at the bound.
  bool wait_for_zero(std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    return ended_.wait_for(lock, bound, [&] { return pending_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  int pending_ = 0;
};

}  // namespace qv
