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
  ~TaskList();  // close()
  TaskList(const TaskList&) = delete;
  TaskList& operator=(const TaskList&) = delete;

  // Releases every handle whose task has finished, keeping the order of the
  // others, then appends `handle`.
  void add(JoinHandle handle);

  // Aborts every listed task and releases its handle. The list stays usable.
  void abort_all();

  // Aborts every listed task, and from now on every task added as it comes,
  // keeping none: an owner going away closes its list first, so a task its
  // parts still spawn while they go is neither left running nor left listed
  // in a list that is itself being destroyed.
  void close();

  // The listed handles, oldest first.
  std::vector<JoinHandle> handles() const;

 private:
  mutable std::mutex mu_;
  std::vector<JoinHandle> handles_;
  bool closed_ = false;
};

}  // namespace qv
