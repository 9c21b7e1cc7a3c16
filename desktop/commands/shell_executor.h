// The shell's async runtime: two named threads running queued tasks in
// arrival order. Tasks must not block for long (blocking work goes to an
// offload thread); an exception escaping a task is logged and swallowed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "core/platform/runtime/plain_thread.h"

namespace qv::desktop {

class ShellExecutor {
 public:
  using Task = std::move_only_function<void()>;

  explicit ShellExecutor(std::size_t threads = 2);
  // Runs the tasks still queued, then joins the threads.
  ~ShellExecutor();
  ShellExecutor(const ShellExecutor&) = delete;
  ShellExecutor& operator=(const ShellExecutor&) = delete;

  // Queues `task`. Any thread.
  void post(Task task);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::vector<PlainThread> threads_;
};

}  // namespace qv::desktop
