// The core's one asynchronous runtime: exactly two worker threads
// ("qv-rt-worker"), each running an io_context of its own, plus a pool of
// threads for blocking work. A task stays on the worker it was spawned on, and
// what it spawns goes there too. Services
// are coroutines spawned through it; synchronous entry points run their work
// to completion with block_on from plain threads; listener calls leave the
// workers through run_client_callback.
//
// Ownership: shared (std::shared_ptr) by the core session and its services.
// Dropping the last reference ends the runtime: from a plain thread the drop
// waits until every worker, relief and pool thread has ended; from a thread of
// any runtime it tells them to stop and returns at once, and a background
// thread waits for them. Tasks still pending are destroyed with the runtime.
// ended() tells whoever lent the runtime something (a clock, a folder) when
// it may take that back, however the last reference went.
//
// All members are thread-safe.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/domain/error.h"
#include "core/platform/runtime/join_handle.h"
#include "core/platform/runtime/runtime_handle.h"
#include "core/platform/runtime/task_guard.h"
#include "core/platform/runtime/task_list.h"
#include "core/platform/runtime/task_result.h"

namespace qv {

namespace runtime_detail {
struct RuntimeCore;
}

class SafeRuntime : public std::enable_shared_from_this<SafeRuntime> {
 public:
  // Builds the io_contexts and starts their two workers.
  // Internal "build runtime: {}" (the reason) when that fails.
  static Result<std::shared_ptr<SafeRuntime>> create();

  ~SafeRuntime();
  SafeRuntime(const SafeRuntime&) = delete;
  SafeRuntime& operator=(const SafeRuntime&) = delete;

  // Runs `task` on the runtime and blocks the calling thread (only it) until
  // the task ends; returns its result as TaskResult<T> (task_result.h): an
  // exception the task threw, or a task the ending runtime dropped unrun, is
  // logged once and comes back as the error "a task ended with an exception:
  // {what}". Any number of plain threads may block at once. Precondition: not
  // on a worker; code that may run on one calls this inside run_blocking
  // (fatal otherwise).
  template <class T>
  TaskResult<T> block_on(boost::asio::awaitable<T> task);

  // True on a worker of any runtime outside run_blocking: where block_on is
  // fatal, so code that may be called there can refuse instead.
  static bool on_runtime_worker();

  // True on any thread of any runtime (a worker, also inside run_blocking, a
  // relief or a pool thread): where waiting for a runtime to end could wait
  // for the calling thread itself.
  static bool on_runtime_thread();

  // Ready once this runtime has ended: its threads are joined and the tasks
  // still pending are destroyed, on whichever thread the last reference went.
  // May be kept and waited on after that (only from a thread of no runtime).
  std::shared_future<void> ended() const { return ended_future_; }

  // Waits until every runtime that was dropped from one of its own threads has
  // ended its tasks on the thread that ends it, and every work started with
  // end_in_background has returned. What outlives the runtimes it lent to them
  // (a test's clock, a fixture) waits here before it goes.
  static void wait_for_dropped_runtimes();

  // Runs `work` (the end of something a runtime's thread let go of, which
  // must not wait there) on a plain thread named `name`, counted by
  // wait_for_dropped_runtimes until it returns.
  static void end_in_background(std::string_view name, std::move_only_function<void()> work);

  // Starts `task` on a strand of its own. Dropping the handle leaves the task
  // running until it ends by itself (fire and forget). An exception escaping
  // the task is logged, and nothing else happens.
  JoinHandle spawn(boost::asio::awaitable<void> task);

  // Spawns `task`, then prunes `list` of finished handles and appends its handle.
  void spawn_tracked(TaskList& list, boost::asio::awaitable<void> task);

  // Calls make(flag) with a fresh, clear stop flag and spawns the coroutine it
  // returns; `make` is kept alive until the task ends, so a capturing lambda
  // coroutine is safe here.
  template <class F>
  std::shared_ptr<TaskGuard> spawn_task_handle(F make);

  // Calls `listener` on the blocking pool and resumes the caller when it has
  // returned. A listener that throws is logged (warn, "a client callback
  // panicked", field `error`) and the caller carries on as if it had returned.
  // Await it at once, while holding the runtime.
  boost::asio::awaitable<void> run_client_callback(std::move_only_function<void()> listener);

  // A handle that does not keep the runtime alive.
  RuntimeHandle handle() { return RuntimeHandle(weak_from_this()); }

  // An executor of one of the io_contexts (the caller's own on a worker), for
  // sockets and timers made outside a task (inside one, use co_await
  // boost::asio::this_coro::executor).
  boost::asio::any_io_executor executor() const;

 private:
  explicit SafeRuntime(std::shared_ptr<runtime_detail::RuntimeCore> core);

  // Blocks until `task` ends; what it threw, or the broken promise of a task
  // dropped unrun, comes back instead of being thrown.
  std::exception_ptr block_on_void(boost::asio::awaitable<void> task);

  template <class T>
  static boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> task, std::optional<T>& out) {
    out.emplace(co_await std::move(task));
  }
  template <class F>
  static boost::asio::awaitable<void> keep_alive(F make, StopFlag flag) {
    co_await make(std::move(flag));
  }

  std::shared_ptr<runtime_detail::RuntimeCore> core_;
  std::promise<void> ended_;
  std::shared_future<void> ended_future_ = ended_.get_future().share();
};

template <class T>
TaskResult<T> SafeRuntime::block_on(boost::asio::awaitable<T> task) {
  std::optional<CaughtTask<T>> out;
  if (std::exception_ptr lost = block_on_void(store_into(catch_task(std::move(task)), out)))
    return task_failure<T>(lost);
  return std::move(*out).take();
}

template <class F>
std::shared_ptr<TaskGuard> SafeRuntime::spawn_task_handle(F make) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  JoinHandle handle = spawn(keep_alive(std::move(make), flag));
  return std::make_shared<TaskGuard>(std::move(flag), std::move(handle));
}

}  // namespace qv
