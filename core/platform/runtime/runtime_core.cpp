#include "core/platform/runtime/runtime_core_internal.h"

#include <fmt/format.h>

#include <boost/system/system_error.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "core/obs/fatal.h"
#include "core/obs/log.h"
#include "core/platform/runtime/runtime_names.h"

namespace qv::runtime_detail {
namespace {

thread_local ThreadContext t_context;

// How often an idle relief thread checks whether its worker is back.
constexpr auto kReliefPoll = std::chrono::milliseconds(20);
// How long a worker may stay in a blocking section before a relief thread
// takes its place. Handing over costs two thread wake-ups and a second thread
// in the worker's io_context, which for the short sections of a send
// (listener calls, one or more per file) cost more than the section itself.
constexpr auto kReliefDelay = std::chrono::milliseconds(2);
// How long the watch thread keeps checking after the last section began,
// before it sleeps until the next one wakes it.
constexpr auto kWatchLinger = std::chrono::milliseconds(200);
// How long a relief thread whose worker came back waits to stand in for the
// next long section, so a run of them does not start a thread each.
constexpr auto kReliefKeep = std::chrono::seconds(5);

std::string describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs the io_context until it stops. An exception thrown by a raw handler
// leaves run(); it is logged and the thread goes back in, so the runtime keeps
// its workers.
template <class RunOnce>
void run_guarded(RunOnce&& run_once) {
  for (;;) {
    try {
      if (run_once()) return;
    } catch (...) {
      log_task_failure(std::current_exception());
    }
  }
}

}  // namespace

ThreadContext& current_thread_context() { return t_context; }

std::string log_task_failure(std::exception_ptr e) {
  std::string what = describe(std::move(e));
  log::error(runtime_names::kLogTarget, runtime_names::kTaskFailed, {{"error", what}});
  return what;
}

RuntimeCore::RuntimeCore() : pool([this] { t_context = {this, ThreadRole::Pool, nullptr}; }) {
  for (auto& io : ios) work_.emplace_back(io.get_executor());
}

boost::asio::io_context& RuntimeCore::pick() {
  const auto& ctx = t_context;
  if (ctx.owner == this && ctx.io != nullptr) {
    if (ctx.role == ThreadRole::Worker) return *ctx.io;
    // Inside a blocking section the own context has no thread until a relief
    // comes: a block_on there would wait for it. The other worker is free.
    for (auto& io : ios) {
      if (&io != ctx.io) return io;
    }
  }
  return ios[turn_.fetch_add(1, std::memory_order_relaxed) % ios.size()];
}

RuntimeCore::~RuntimeCore() {
  if (!joined_) fatal("runtime destroyed before its threads ended");
  for (auto& io : ios) io.shutdown();
  for (auto& io : ios) io.destroy();
}

Result<std::shared_ptr<RuntimeCore>> RuntimeCore::build() {
  std::shared_ptr<RuntimeCore> core;
  try {
    core = std::make_shared<RuntimeCore>();
  } catch (const std::exception& e) {
    return fail(ErrorKind::Internal, fmt::format("build runtime: {}", e.what()));
  }
  for (auto& io : core->ios) {
    auto worker = PlainThread::try_start(runtime_names::kWorkerThread, [raw = core.get(), io = &io] { raw->run_worker(*io); });
    if (!worker) {
      core->begin_shutdown();
      core->join_all();
      return fail(ErrorKind::Internal, fmt::format("build runtime: {}", worker.error().text));
    }
    core->workers_.push_back(std::move(*worker));
  }
  auto watch = PlainThread::try_start(runtime_names::kReliefWatchThread, [raw = core.get()] { raw->run_watch(); });
  if (!watch) {
    core->begin_shutdown();
    core->join_all();
    return fail(ErrorKind::Internal, fmt::format("build runtime: {}", watch.error().text));
  }
  core->watch_ = std::move(*watch);
  return core;
}

void RuntimeCore::run_worker(boost::asio::io_context& io) {
  t_context = {this, ThreadRole::Worker, &io};
  run_guarded([&] {
    io.run();
    return true;
  });
  t_context = {};
}

void RuntimeCore::start_relief(Handoff h) {
  auto exited = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(relief_mu_);
  // A relief thread waiting for work takes this one.
  if (idle_reliefs_ > relief_handoffs_.size()) {
    relief_handoffs_.push_back(std::move(h));
    relief_cv_.notify_one();
    return;
  }
  std::erase_if(reliefs_, [](Relief& r) {
    if (!r.exited->load()) return false;
    r.thread.join();
    return true;
  });
  auto thread = PlainThread::start(runtime_names::kReliefThread, [this, h = std::move(h), exited]() mutable {
    run_guarded([&] {
      for (;;) {
        t_context = {this, ThreadRole::Worker, h.io};
        while (!h.done->load() && !h.io->stopped()) h.io->run_one_for(kReliefPoll);
        if (h.io->stopped()) return true;
        std::unique_lock l(relief_mu_);
        ++idle_reliefs_;
        relief_cv_.wait_for(l, kReliefKeep, [&] { return !relief_handoffs_.empty() || relief_stopping_; });
        --idle_reliefs_;
        if (relief_handoffs_.empty() || relief_stopping_) return true;
        h = std::move(relief_handoffs_.front());
        relief_handoffs_.pop_front();
      }
    });
    t_context = {};
    exited->store(true);
  });
  reliefs_.push_back(Relief{std::move(thread), std::move(exited)});
}

std::shared_ptr<BlockingSpan> RuntimeCore::enter_blocking() {
  auto span = std::make_shared<BlockingSpan>();
  span->since = std::chrono::steady_clock::now();
  span->io = t_context.io;
  bool wake = false;
  {
    std::lock_guard lock(watch_mu_);
    open_spans_.push_back(span);
    last_span_ = span->since;
    wake = watch_sleeping_;
  }
  if (wake) watch_cv_.notify_one();
  return span;
}

void RuntimeCore::leave_blocking(const std::shared_ptr<BlockingSpan>& span) {
  {
    std::lock_guard lock(watch_mu_);
    std::erase(open_spans_, span);
  }
  // A relief called in just before the erase leaves at once.
  span->done.store(true);
}

void RuntimeCore::run_watch() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(watch_mu_);
  while (!watch_stopping_) {
    const auto now = Clock::now();
    std::vector<Handoff> due;
    std::optional<Clock::time_point> next_due;
    for (auto& span : open_spans_) {
      if (span->relieved) continue;
      if (now - span->since >= kReliefDelay) {
        span->relieved = true;
        // The flag keeps its span alive.
        due.push_back(Handoff{std::shared_ptr<std::atomic<bool>>(span, &span->done), span->io});
      } else if (!next_due || span->since + kReliefDelay < *next_due) {
        next_due = span->since + kReliefDelay;
      }
    }
    if (!due.empty()) {
      lock.unlock();
      for (auto& done : due) start_relief(std::move(done));
      lock.lock();
      continue;
    }
    if (next_due) {
      // The oldest waiting section is due then; later ones are due later.
      watch_cv_.wait_until(lock, *next_due);
    } else if (now - last_span_ < kWatchLinger) {
      // Sections came lately: look again soon, so the next one needs no wake.
      watch_cv_.wait_for(lock, kReliefDelay);
    } else {
      watch_sleeping_ = true;
      watch_cv_.wait(lock);
      watch_sleeping_ = false;
    }
  }
}

void RuntimeCore::begin_shutdown() {
  for (auto& w : work_) w.reset();
  for (auto& io : ios) io.stop();
  {
    std::lock_guard lock(watch_mu_);
    watch_stopping_ = true;
  }
  watch_cv_.notify_all();
  {
    std::lock_guard lock(relief_mu_);
    relief_stopping_ = true;
  }
  relief_cv_.notify_all();
  pool.stop();
}

void RuntimeCore::join_all() {
  for (auto& w : workers_) {
    if (w.joinable()) w.join();
  }
  if (watch_.joinable()) watch_.join();
  // Only the watch thread starts relief threads, and it has ended; the
  // reliefs stop with the io_contexts, so this ends.
  for (;;) {
    std::vector<Relief> reliefs;
    {
      std::lock_guard lock(relief_mu_);
      reliefs.swap(reliefs_);
    }
    if (reliefs.empty()) break;
    for (auto& r : reliefs) {
      if (r.thread.joinable()) r.thread.join();
    }
  }
  pool.join();
  joined_ = true;
}

}  // namespace qv::runtime_detail
