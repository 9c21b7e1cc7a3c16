/*
 * Runs posted tasks on a fixed set of threads sharing one queue, one mutex and one condition
 * variable. A posted task wakes one thread, which takes it from the front and runs it with the
 * mutex released, so tasks on different threads can overlap. Destruction sets the stop flag, wakes
 * every thread and joins them.
 */
#include "desktop/commands/shell_executor.h"

#include <exception>

#include "core/obs/log.h"
#include "desktop/commands/desktop_names.h"

namespace qv::desktop {

ShellExecutor::ShellExecutor(std::size_t threads) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.push_back(PlainThread::start(names::kAsyncThread, [this] { run(); }));
}

ShellExecutor::~ShellExecutor() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void ShellExecutor::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void ShellExecutor::run() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Empty here means stopping. A thread that finds tasks left after the flag is set keeps
      // taking them, which is how the queue drains before the join.
      if (queue_.empty()) return;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    // An exception leaving a thread's function would end the process, so it is caught here and the
    // loop goes on.
    try {
      task();
    } catch (const std::exception& e) {
      log::warn(names::kCommandsTarget, "an async command task failed", {{"error", e.what()}});
    } catch (...) {
      log::warn(names::kCommandsTarget, "an async command task failed");
    }
  }
}

}  // namespace qv::desktop
