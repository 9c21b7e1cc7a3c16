// The runtime's pool for blocking work (listener calls). Threads are started
// when work arrives and none is idle, up to a cap, and end after a while idle,
// so a slow listener never holds up the next one while the cap is not reached.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/platform/runtime/plain_thread.h"

namespace qv::runtime_detail {

class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  // `thread_init` runs first on every pool thread.
  explicit BlockingPool(std::function<void()> thread_init, std::size_t max_threads = 64,
                        std::chrono::milliseconds idle = std::chrono::seconds(10));
  ~BlockingPool();  // stop() and join()
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a job. After stop() the job is dropped unrun. A thread the system
  // refuses to start is fatal.
  void submit(Job job);
  // Refuses new jobs and tells the threads to end after the job they run.
  void stop();
  // Waits for every pool thread to end, then drops the jobs never run.
  // Not from a pool thread.
  void join();

 private:
  struct Slot {
    PlainThread thread;
    bool exited = false;  // guarded by mu_
  };
  void run(Slot* slot);
  void prune_exited_locked();

  std::function<void()> thread_init_;
  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::vector<std::unique_ptr<Slot>> slots_;
  std::size_t idle_count_ = 0;
  bool stopping_ = false;
};

}  // namespace qv::runtime_detail
