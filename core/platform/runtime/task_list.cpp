/*
 * Handles leave the vector under the mutex but are aborted or destroyed only after it is unlocked,
 * through locals that outlive the lock.
 */
#include "core/platform/runtime/task_list.h"

#include <utility>

namespace qv {

TaskList::~TaskList() { close(); }

void TaskList::add(JoinHandle handle) {
  std::vector<JoinHandle> released;  // dropped after the lock
  std::unique_lock lock(mu_);
  if (closed_) {
    lock.unlock();
    handle.abort();
    return;
  }
  // std::erase_if keeps the order of what stays.
  for (auto& h : handles_) {
    if (h.is_finished()) released.push_back(std::move(h));
  }
  std::erase_if(handles_, [](const JoinHandle& h) { return !h; });
  handles_.push_back(std::move(handle));
}

void TaskList::abort_all() {
  std::vector<JoinHandle> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(handles_);
  }
  for (const auto& h : taken) h.abort();
}

void TaskList::close() {
  {
    std::lock_guard lock(mu_);
    // Set before abort_all() takes the handles: an add() that locks later aborts its own task, and
    // an earlier one is already in the vector taken.
    closed_ = true;
  }
  abort_all();
}

std::vector<JoinHandle> TaskList::handles() const {
  std::lock_guard lock(mu_);
  return handles_;
}

}  // namespace qv
