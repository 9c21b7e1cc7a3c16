/*
 * Abort requests from any thread are flagged in the shared task state, then posted to the task's
 * strand, which emits the signal.
 */
#include "core/platform/runtime/join_handle.h"

#include <boost/asio/post.hpp>

#include "core/platform/runtime/runtime_core_internal.h"
#include "core/platform/runtime/task_state_internal.h"

namespace qv {

JoinHandle::JoinHandle(std::shared_ptr<runtime_detail::TaskState> state) : state_(std::move(state)) {}

// False for an empty handle too.
bool JoinHandle::is_finished() const { return state_ && state_->finished.load(); }

void JoinHandle::abort() const {
  if (!state_ || state_->finished.load()) return;
  state_->abort_requested.store(true);
  // Holding the core keeps the io_context (and so the strand) alive while posting.
  auto core = state_->core.lock();
  if (!core) return;
  std::lock_guard lock(state_->strand_mu);
  if (!state_->strand) return;
  // The task may end before this runs, hence the second `finished` check; the captured state keeps
  // the signal alive without the handle.
  boost::asio::post(*state_->strand, [st = state_] {
    if (!st->finished.load()) st->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

}  // namespace qv
