// The join handles of the tasks an owner spawned (the core session keeps one,
// services keep their own). Dropping the list, or abort_all(), aborts every
// listed task. Thread-safe; the lock is held only to prune, append or take the
// handles, never while a task is aborted.
#pragma once

#include <mutex>
#include <vector>

#include "core/platform/runtime/join_handle.h"

namespace qv {

class TaskList {
 public:
  TaskList() = default;
  ~TaskList();  // abort_all()
  TaskList(const TaskList&) = delete;
  TaskList& operator=(const TaskList&) = delete;

  // Releases every handle whose task has finished, keeping the order of the
  // others, then appends `handle`.
  void add(JoinHandle handle);

  // Aborts every listed task and releases its handle. The list stays usable.
  void abort_all();

  // The listed handles, oldest first.
  std::vector<JoinHandle> handles() const;

 private:
  mutable std::mutex mu_;
  std::vector<JoinHandle> handles_;
};

}  // namespace qv
