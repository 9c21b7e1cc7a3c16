#include "core/platform/runtime/block_on_listed.h"

namespace qv::block_on_listed_detail {

namespace {

// Tells the waiting thread the task is over when the task's frame goes,
// whether it ran to its end, was aborted or was dropped unrun.
struct SettleOnDrop {
  std::shared_ptr<std::promise<void>> done;
  explicit SettleOnDrop(std::shared_ptr<std::promise<void>> p) : done(std::move(p)) {}
  SettleOnDrop(SettleOnDrop&&) noexcept = default;
  SettleOnDrop& operator=(SettleOnDrop&&) = delete;
  ~SettleOnDrop() {
    if (done) done->set_value();
  }
};

boost::asio::awaitable<void> run_then_settle(boost::asio::awaitable<void> task, SettleOnDrop settle) {
  (void)settle;
  // The task catches what it throws itself (store_caught); nothing escapes.
  co_await std::move(task);
}

}  // namespace

std::future<void> spawn_listed(SafeRuntime& runtime, TaskList& list, boost::asio::awaitable<void> task) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  list.add(runtime.spawn(run_then_settle(std::move(task), SettleOnDrop(std::move(done)))));
  return ended;
}

QvError aborted_error() { return QvError(ErrorKind::Cancelled, "the wait was ended: its owner is closing"); }

QvError on_worker_error() { return QvError(ErrorKind::Internal, "a listed wait on a runtime worker"); }

}  // namespace qv::block_on_listed_detail
