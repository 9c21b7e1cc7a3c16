// A blocking wait its owner's close must end: the task is listed in the
// owner's TaskList while it runs, so closing or aborting that list (the owner
// going away) stops it, and the blocked thread comes back at once with a
// Cancelled error instead of holding on until a bound the task sleeps toward
// (a stepped clock may never reach it).
//
// The list is needed only to start the task, so a caller that reaches its
// owner through a weak reference holds the owner just for that and not across
// the wait (the owner's end may wait for what the caller holds):
//
//   std::optional<ListedWait<R>> waiting;
//   if (auto core = weak.lock()) waiting.emplace(start_listed(*runtime, core->tasks(), exchange()));
//   auto got = std::move(*waiting).wait();
//
// Same preconditions as SafeRuntime::block_on (wait() on a plain thread).
#pragma once

#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/platform/runtime/abort_exception.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/platform/runtime/task_list.h"
#include "core/platform/runtime/task_result.h"

namespace qv {

namespace block_on_listed_detail {

// Spawns `task` listed in `list`; the future is ready once the task has ended
// or was dropped unrun.
std::future<void> spawn_listed(SafeRuntime& runtime, TaskList& list, boost::asio::awaitable<void> task);

QvError aborted_error();
QvError on_worker_error();

template <class T>
boost::asio::awaitable<void> store_caught(boost::asio::awaitable<T> task, std::shared_ptr<std::optional<CaughtTask<T>>> out) {
  auto caught = catch_task(std::move(task));
  out->emplace(co_await std::move(caught));
}

}  // namespace block_on_listed_detail

template <class T>
class ListedWait {
  static_assert(std::is_same_v<typename task_result_detail::Outcome<T>::error, QvError>,
                "an aborted task comes back as a QvError");

 public:
  ListedWait(std::future<void> ended, std::shared_ptr<std::optional<CaughtTask<T>>> out)
      : ended_(std::move(ended)), out_(std::move(out)) {}

  // Blocks until the task has ended: its result, or Cancelled when the list
  // stopped it.
  TaskResult<T> wait() && {
    if (SafeRuntime::on_runtime_worker()) return std::unexpected(block_on_listed_detail::on_worker_error());
    ended_.wait();
    auto& out = *out_;
    if (!out || (out->thrown && is_operation_aborted(out->thrown))) {
      return std::unexpected(block_on_listed_detail::aborted_error());
    }
    return std::move(*out).take();
  }

 private:
  std::future<void> ended_;
  std::shared_ptr<std::optional<CaughtTask<T>>> out_;
};

template <class T>
ListedWait<T> start_listed(SafeRuntime& runtime, TaskList& list, boost::asio::awaitable<T> task) {
  auto out = std::make_shared<std::optional<CaughtTask<T>>>();
  auto ended = block_on_listed_detail::spawn_listed(runtime, list, block_on_listed_detail::store_caught(std::move(task), out));
  return ListedWait<T>(std::move(ended), std::move(out));
}

// Both steps at once, for a caller that holds the list's owner anyway.
template <class T>
TaskResult<T> block_on_listed(SafeRuntime& runtime, TaskList& list, boost::asio::awaitable<T> task) {
  return start_listed(runtime, list, std::move(task)).wait();
}

}  // namespace qv
