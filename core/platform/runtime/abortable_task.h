// A coroutine started on an executor with a handle that can abort it later,
// for objects that own background tasks without owning a SafeRuntime (a mux
// link's reader, an AWDL session's pump and lane tasks).
//
//   AbortableTask t = spawn_abortable(ex, read_loop(weak));
//   t.abort();   // the operation it waits on fails with operation_aborted
//
// The executor must run its handlers one at a time (an io_context with one
// thread, or a strand), as the runtime's workers do: the abort is posted to it.
// Handles are copyable and thread-safe; a handle may outlive the executor's
// io_context (there is nothing left to abort then).
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace qv {

class AbortableTask {
 public:
  struct State;
  AbortableTask() = default;  // refers to no task
  explicit AbortableTask(std::shared_ptr<State> s) : s_(std::move(s)) {}

  // Asks the task to stop; returns at once. No effect on a finished task.
  void abort() const;
  // True once the task has run to its end or was destroyed unrun.
  bool is_finished() const;
  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<State> s_;
};

// Starts `task` on `ex`. An exception escaping the task ends it silently
// (aborted tasks end with operation_aborted).
AbortableTask spawn_abortable(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task);

}  // namespace qv
