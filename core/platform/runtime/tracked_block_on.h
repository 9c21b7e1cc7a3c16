// block_on for a wait that its owner's close must be able to end: the task
// runs as one of `list`'s tasks, so closing the list (an owner going away
// does that first) aborts it and the blocked thread returns. A plain
// block_on would hold its thread, and whatever that thread keeps alive (the
// runtime, the owner), until a bound on a clock that may no longer move.
//
//   auto r = block_on_tracked(*runtime, core.tasks(), wait_for_peer(...));
//   if (!r) ...  // the owner is closing
#pragma once

#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/platform/runtime/safe_runtime.h"
#include "core/platform/runtime/task_list.h"

namespace qv {

namespace tracked_block_on_detail {

template <class T>
boost::asio::awaitable<void> settle_into(boost::asio::awaitable<T> task, std::shared_ptr<std::promise<std::optional<T>>> out) {
  std::optional<T> result;
  try {
    T value = co_await std::move(task);
    result.emplace(std::move(value));
  } catch (const std::exception&) {
    result.reset();  // aborted: the operation it waited on failed
  }
  out->set_value(std::move(result));
}

}  // namespace tracked_block_on_detail

// Runs `task` on `runtime` as one of `list`'s tasks and blocks the calling
// plain thread until it ends. Its result; none when it was aborted (the list
// closed, or was closed already), threw, or the runtime ended with it unrun.
// Precondition as block_on's: not on a runtime worker.
template <class T>
std::optional<T> block_on_tracked(SafeRuntime& runtime, TaskList& list, boost::asio::awaitable<T> task) {
  auto out = std::make_shared<std::promise<std::optional<T>>>();
  auto ended = out->get_future();
  runtime.spawn_tracked(list, tracked_block_on_detail::settle_into(std::move(task), std::move(out)));
  try {
    return ended.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

}  // namespace qv
