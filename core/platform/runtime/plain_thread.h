// A thread that belongs to no runtime, started with the plain-thread stack size
// (min_stack_bytes()) and a name. std::thread cannot choose its stack, so this
// wraps pthreads.
//
//   auto t = qv::PlainThread::start("qv-reconnect", [rt] { ... });
//   t.detach();
//
// An exception escaping the body ends the process (std::terminate).
#pragma once

#include <pthread.h>

#include <functional>
#include <string_view>

#include "core/domain/error.h"

namespace qv {

class PlainThread {
 public:
  using Body = std::move_only_function<void()>;

  PlainThread() noexcept = default;

  // Starts `body` on a new thread named `name` (cut to 15 bytes). Internal
  // "spawn thread {name}: {reason}" when the system refuses the thread.
  static Result<PlainThread> try_start(std::string_view name, Body body);
  // As try_start, but a refused thread is fatal.
  static PlainThread start(std::string_view name, Body body);

  PlainThread(PlainThread&& other) noexcept;
  PlainThread& operator=(PlainThread&& other) noexcept;  // detaches a thread held before
  PlainThread(const PlainThread&) = delete;
  PlainThread& operator=(const PlainThread&) = delete;
  // Detaches the thread if it was neither joined nor detached.
  ~PlainThread();

  bool joinable() const { return joinable_; }
  // Waits until the thread has ended. Precondition: joinable() and not called
  // on the thread itself (fatal otherwise).
  void join();
  void detach();

 private:
  pthread_t id_{};
  bool joinable_ = false;
};

}  // namespace qv
