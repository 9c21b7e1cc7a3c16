// What spawn_task_handle returns: the stop flag that the task also holds, and
// the task's join handle. Shared by its owners; when the last one lets go the
// flag is set and the task aborted, so a guarded task never outlives its guard.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "core/platform/runtime/join_handle.h"

namespace qv {

// Initially clear; the task reads it, its owner sets it.
using StopFlag = std::shared_ptr<std::atomic<bool>>;

class TaskGuard {
 public:
  TaskGuard(StopFlag stop, JoinHandle handle) : stop_(std::move(stop)), handle_(std::move(handle)) {}
  ~TaskGuard() {
    stop_->store(true);
    handle_.abort();
  }
  TaskGuard(const TaskGuard&) = delete;
  TaskGuard& operator=(const TaskGuard&) = delete;

  const StopFlag& stop_flag() const { return stop_; }
  const JoinHandle& handle() const { return handle_; }

 private:
  StopFlag stop_;
  JoinHandle handle_;
};

}  // namespace qv
