// What a SafeRuntime owns: the io_context, its two worker threads, the relief
// threads that stand in for workers blocked in run_blocking, and the blocking
// pool. Shared by the SafeRuntime and, while it ends in the background, by the
// reaper thread; task handles keep only weak references.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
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

namespace qv::runtime_detail {

struct RuntimeCore;

enum class ThreadRole : std::uint8_t { None, Worker, Pool };

// Which runtime, if any, the calling thread belongs to. `owner` stays set on a
// worker inside run_blocking while `role` is None.
struct ThreadContext {
  RuntimeCore* owner = nullptr;
  ThreadRole role = ThreadRole::None;
};
ThreadContext& current_thread_context();

struct RuntimeCore {
  RuntimeCore();
  ~RuntimeCore();  // only once join_all() has run
  RuntimeCore(const RuntimeCore&) = delete;
  RuntimeCore& operator=(const RuntimeCore&) = delete;

  // Builds the io_context and starts the workers. Internal "build runtime: {}".
  static Result<std::shared_ptr<RuntimeCore>> build();

  // Starts a relief thread that runs the io_context until *done is set (or the
  // runtime stops). Returns the flag to set. Fatal when the thread cannot start.
  std::shared_ptr<std::atomic<bool>> start_relief();

  // Tells every thread to stop; returns at once.
  void begin_shutdown();
  // Waits for the workers, relief threads and pool threads to end. Never from
  // one of them.
  void join_all();

  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
  BlockingPool pool;

 private:
  void run_worker();
  struct Relief {
    PlainThread thread;
    std::shared_ptr<std::atomic<bool>> exited;
  };

  std::vector<PlainThread> workers_;
  std::mutex relief_mu_;
  std::condition_variable relief_cv_;
  std::vector<Relief> reliefs_;
  // Relief threads whose worker came back, waiting a while for another
  // blocking section; the flags of sections handed to them.
  std::size_t idle_reliefs_ = 0;
  std::deque<std::shared_ptr<std::atomic<bool>>> relief_handoffs_;
  bool relief_stopping_ = false;
  bool joined_ = false;
};

// Logs an exception that escaped a task or handler, and carries on; gives
// what it said (its what(), or "unknown exception").
std::string log_task_failure(std::exception_ptr e);

}  // namespace qv::runtime_detail
