#include "core/platform/runtime/abortable_task.h"

#include <atomic>
#include <mutex>
#include <optional>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace qv {

struct AbortableTask::State {
  std::atomic<bool> finished{false};
  // Emitted only on the task's executor.
  boost::asio::cancellation_signal signal;
  // Cleared once the task's completion handler is gone, so an abort after
  // the io_context ended posts nowhere.
  std::mutex mu;
  std::optional<boost::asio::any_io_executor> ex;
};

namespace detail_abortable_task {

// Lives in the completion handler: whether it runs or is destroyed with the
// io_context, the task counts as finished and the executor is forgotten.
struct FinishMark {
  std::shared_ptr<AbortableTask::State> s;
  explicit FinishMark(std::shared_ptr<AbortableTask::State> st) : s(std::move(st)) {}
  FinishMark(FinishMark&& o) noexcept : s(std::move(o.s)) {}
  FinishMark& operator=(FinishMark&&) = delete;
  ~FinishMark() {
    if (!s) return;
    s->finished.store(true);
    std::lock_guard lock(s->mu);
    s->ex.reset();
  }
};

}  // namespace detail_abortable_task

using namespace detail_abortable_task;

void AbortableTask::abort() const {
  if (!s_ || s_->finished.load()) return;
  std::lock_guard lock(s_->mu);
  if (!s_->ex) return;
  boost::asio::post(*s_->ex, [s = s_] {
    if (!s->finished.load()) s->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

bool AbortableTask::is_finished() const { return !s_ || s_->finished.load(); }

AbortableTask spawn_abortable(boost::asio::any_io_executor ex, boost::asio::awaitable<void> task) {
  auto s = std::make_shared<AbortableTask::State>();
  s->ex = ex;
  boost::asio::co_spawn(ex, std::move(task),
                        boost::asio::bind_cancellation_slot(
                            s->signal.slot(), [mark = FinishMark(s)](std::exception_ptr) mutable { (void)mark; }));
  return AbortableTask(std::move(s));
}

}  // namespace qv
