// What a SafeRuntime owns: one io_context per worker thread, the relief
// threads that stand in for workers blocked in run_blocking (and the watch
// thread that calls them in), and the blocking pool. Shared by the SafeRuntime
// and, while it ends in the background, by the reaper thread; task handles
// keep only weak references.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/domain/error.h"
#include "core/platform/runtime/blocking_pool_internal.h"
#include "core/platform/runtime/plain_thread.h"
#include "core/platform/runtime/runtime_names.h"

namespace qv::runtime_detail {

struct RuntimeCore;

enum class ThreadRole : std::uint8_t { None, Worker, Pool };

// An io_context whose ending can be split in two. A task on one context may
// wait on a socket or timer of the other, so destroying one context's pending
// operations touches the other's scheduler: every context has to be shut down
// before any is destroyed.
class WorkerContext : public boost::asio::io_context {
 public:
  using boost::asio::io_context::destroy;
  using boost::asio::io_context::shutdown;
};

// Which runtime, if any, the calling thread belongs to, and which of its
// io_contexts it runs (workers and reliefs). `owner` and `io` stay set on a
// worker inside run_blocking while `role` is None.
struct ThreadContext {
  RuntimeCore* owner = nullptr;
  ThreadRole role = ThreadRole::None;
  boost::asio::io_context* io = nullptr;
};
ThreadContext& current_thread_context();

// One run_blocking section on a worker. `done` is set when it ends; a relief
// thread standing in for it leaves then (it holds the flag through the span).
struct BlockingSpan {
  std::chrono::steady_clock::time_point since;
  boost::asio::io_context* io = nullptr;  // the one its worker runs
  std::atomic<bool> done{false};
  bool relieved = false;  // under the watch mutex
};

struct RuntimeCore {
  RuntimeCore();
  ~RuntimeCore();  // only once join_all() has run
  RuntimeCore(const RuntimeCore&) = delete;
  RuntimeCore& operator=(const RuntimeCore&) = delete;

  // Builds the io_contexts and starts the workers and the watch thread.
  // Internal "build runtime: {}".
  static Result<std::shared_ptr<RuntimeCore>> build();

  // A worker enters and leaves a blocking section. A section that is still
  // running after kReliefDelay gets a relief thread (from the watch thread);
  // most sections (a listener call, a small read) end long before that and
  // cost no thread hand-over at all.
  std::shared_ptr<BlockingSpan> enter_blocking();
  void leave_blocking(const std::shared_ptr<BlockingSpan>& span);

  // Tells every thread to stop; returns at once.
  void begin_shutdown();
  // Waits for the workers, the watch thread, the relief threads and the pool
  // threads to end. Never from one of them.
  void join_all();

  // Where new work goes: the context the calling worker runs, so a task and
  // what it spawns, its sockets and its timers stay on one thread and hand
  // nothing over between workers; from a worker inside a blocking section,
  // the other context; from any other thread, each context in turn.
  boost::asio::io_context& pick();

  // One per worker. A worker runs only its own: on one shared context the two
  // workers woke each other for nearly every step of a chain of awaits.
  std::array<WorkerContext, runtime_names::kWorkerThreads> ios;
  BlockingPool pool;

 private:
  void run_worker(boost::asio::io_context& io);
  void run_watch();
  // Starts a relief thread (or wakes an idle one) that runs the blocked
  // worker's io_context until *done is set or the runtime stops. Fatal when
  // the thread cannot start.
  struct Handoff {
    std::shared_ptr<std::atomic<bool>> done;
    boost::asio::io_context* io;
  };
  void start_relief(Handoff h);
  struct Relief {
    PlainThread thread;
    std::shared_ptr<std::atomic<bool>> exited;
  };

  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::atomic<std::size_t> turn_{0};
  std::vector<PlainThread> workers_;
  PlainThread watch_;
  // The blocking sections now open on workers, oldest first, and what the
  // watch thread is doing: it sleeps without a deadline only after a quiet
  // spell, so a busy stretch of short sections never has to wake it.
  std::mutex watch_mu_;
  std::condition_variable watch_cv_;
  std::vector<std::shared_ptr<BlockingSpan>> open_spans_;
  std::chrono::steady_clock::time_point last_span_{};
  bool watch_sleeping_ = false;
  bool watch_stopping_ = false;
  std::mutex relief_mu_;
  std::condition_variable relief_cv_;
  std::vector<Relief> reliefs_;
  // Relief threads whose worker came back, waiting a while for another
  // blocking section; the flags of sections handed to them.
  std::size_t idle_reliefs_ = 0;
  std::deque<Handoff> relief_handoffs_;
  bool relief_stopping_ = false;
  bool joined_ = false;
};

// Logs an exception that escaped a task or handler, and carries on; gives
// what it said (its what(), or "unknown exception").
std::string log_task_failure(std::exception_ptr e);

}  // namespace qv::runtime_detail
