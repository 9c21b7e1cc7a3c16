#include "core/platform/runtime/safe_runtime.h"

#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <exception>
#include <future>
#include <mutex>
#include <utility>

#include "core/obs/fatal.h"
#include "core/obs/log.h"
#include "core/platform/runtime/abort_exception.h"
#include "core/platform/runtime/pending_count.h"
#include "core/platform/runtime/plain_thread.h"
#include "core/platform/runtime/runtime_core_internal.h"
#include "core/platform/runtime/runtime_names.h"
#include "core/platform/runtime/task_state_internal.h"

namespace qv {

namespace asio = boost::asio;
using runtime_detail::RuntimeCore;
using runtime_detail::TaskState;
using runtime_detail::ThreadRole;

namespace {

// Lives in the task's completion handler. When the last copy of the handler is
// gone (after it ran, or destroyed with the runtime) the task is over, and the
// task state lets go of what refers to the io_context: its strand and the
// cancellation handler (which holds another strand) in its signal. A JoinHandle
// may outlive the runtime; these must not.
struct StrandRelease {
  explicit StrandRelease(std::shared_ptr<TaskState> s) : st(std::move(s)) {}
  StrandRelease(const StrandRelease&) = delete;
  StrandRelease& operator=(const StrandRelease&) = delete;
  ~StrandRelease() {
    std::lock_guard lock(st->strand_mu);
    st->strand.reset();
    st->signal.slot().clear();
  }
  std::shared_ptr<TaskState> st;
};

void call_listener(std::move_only_function<void()>& listener) noexcept {
  try {
    listener();
  } catch (const std::exception& e) {
    log::warn(runtime_names::kLogTarget, runtime_names::kClientCallbackPanicked, {{"error", e.what()}});
  } catch (...) {
    log::warn(runtime_names::kLogTarget, runtime_names::kClientCallbackPanicked, {{"error", "unknown exception"}});
  }
}

}  // namespace

Result<std::shared_ptr<SafeRuntime>> SafeRuntime::create() {
  auto core = RuntimeCore::build();
  if (!core) return fail(std::move(core.error()));
  return std::shared_ptr<SafeRuntime>(new SafeRuntime(std::move(*core)));
}

namespace detail_safe_runtime_reapers {

// The runtimes being ended on a thread of their own.
PendingCount& dropped_runtimes() {
  static auto* const runtimes = new PendingCount();
  return *runtimes;
}

}  // namespace detail_safe_runtime_reapers

SafeRuntime::SafeRuntime(std::shared_ptr<RuntimeCore> core) : core_(std::move(core)) {}

void SafeRuntime::wait_for_dropped_runtimes() {
  detail_safe_runtime_reapers::dropped_runtimes().wait_for_zero();
}

SafeRuntime::~SafeRuntime() {
  core_->begin_shutdown();
  const auto& ctx = runtime_detail::current_thread_context();
  const bool inside = ctx.role != ThreadRole::None || ctx.owner == core_.get();
  if (!inside) {
    core_->join_all();
    core_.reset();
    ended_.set_value();
    return;
  }
  // Joining from here would wait for this very thread; let another one wait.
  end_in_background(runtime_names::kReaperThread, [core = std::move(core_), ended = std::move(ended_)]() mutable {
    core->join_all();
    core.reset();
    ended.set_value();
  });
}

void SafeRuntime::end_in_background(std::string_view name, std::move_only_function<void()> work) {
  auto& dropped = detail_safe_runtime_reapers::dropped_runtimes();
  dropped.add();
  PlainThread::start(name, [work = std::move(work), &dropped]() mutable {
    work();
    work = nullptr;
    dropped.done();
  }).detach();
}

asio::any_io_executor SafeRuntime::executor() const { return core_->pick().get_executor(); }

JoinHandle SafeRuntime::spawn(asio::awaitable<void> task) {
  auto strand = asio::make_strand(core_->pick());
  auto st = std::make_shared<TaskState>(core_, strand);
  auto release = std::make_shared<StrandRelease>(st);
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(st->signal.slot(), [st, release](std::exception_ptr e) {
                   if (e && !(st->abort_requested.load() && is_operation_aborted(e))) runtime_detail::log_task_failure(e);
                   st->finished.store(true);
                 }));
  return JoinHandle(std::move(st));
}

void SafeRuntime::spawn_tracked(TaskList& list, asio::awaitable<void> task) { list.add(spawn(std::move(task))); }

bool SafeRuntime::on_runtime_worker() {
  return runtime_detail::current_thread_context().role == ThreadRole::Worker;
}

bool SafeRuntime::on_runtime_thread() {
  const auto& ctx = runtime_detail::current_thread_context();
  return ctx.role != ThreadRole::None || ctx.owner != nullptr;
}

std::exception_ptr SafeRuntime::block_on_void(asio::awaitable<void> task) {
  if (runtime_detail::current_thread_context().role == ThreadRole::Worker) fatal(runtime_names::kBlockOnWorker);
  // Should the task drop every other reference, the runtime ends here, on
  // this plain thread, after the call.
  auto self = shared_from_this();
  std::promise<void> done;
  auto result = done.get_future();
  // The handler owns the promise: a task destroyed unrun (the runtime ending)
  // breaks it, so this never waits forever.
  asio::co_spawn(asio::make_strand(core_->pick()), std::move(task),
                 [done = std::move(done)](std::exception_ptr e) mutable {
                   if (e) {
                     done.set_exception(std::move(e));
                   } else {
                     done.set_value();
                   }
                 });
  try {
    result.get();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

asio::awaitable<void> SafeRuntime::run_client_callback(std::move_only_function<void()> listener) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [weak = std::weak_ptr<RuntimeCore>(core_)](auto handler, std::move_only_function<void()> cb) {
        auto core = weak.lock();
        if (!core) return;  // the runtime is ending; the waiting task goes with it
        core->pool.submit([h = std::move(handler), cb = std::move(cb)]() mutable {
          call_listener(cb);
          cb = nullptr;
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, std::move(h));
        });
      },
      asio::use_awaitable, std::move(listener));
}

Result<std::shared_ptr<SafeRuntime>> RuntimeHandle::runtime() const {
  if (auto rt = rt_.lock()) return rt;
  return fail(ErrorKind::Internal, std::string(runtime_names::kUsedAfterDrop));
}

}  // namespace qv
