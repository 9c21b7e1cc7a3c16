// The handle of one spawned task: says whether the task has ended and can
// abort it. Copies share the task; dropping every copy leaves the task running.
// Thread-safe; may outlive the runtime (then there is nothing left to abort).
#pragma once

#include <memory>

namespace qv {

namespace runtime_detail {
struct TaskState;
}

class JoinHandle {
 public:
  JoinHandle() = default;  // refers to no task
  explicit JoinHandle(std::shared_ptr<runtime_detail::TaskState> state);

  // True once the task has run to its end (normally, by an exception, or
  // because it was aborted). A task that never ran before its runtime ended
  // stays unfinished.
  bool is_finished() const;

  // Asks the task to stop: the operation it waits on, or the next one it
  // starts, fails with operation_aborted. Returns at once; no effect on a
  // finished task or once the runtime is gone.
  void abort() const;

  explicit operator bool() const { return state_ != nullptr; }
  friend bool operator==(const JoinHandle&, const JoinHandle&) = default;

 private:
  std::shared_ptr<runtime_detail::TaskState> state_;
};

}  // namespace qv
