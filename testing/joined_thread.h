// A thread a test starts and that ends on every way out of the test, a failed
// ASSERT among them: a plain std::thread left joinable ends the program. A
// thread that waits for the test (a clock step, a queue's close, a reference
// let go) is given `release` first, which makes that wait end; then it is
// joined.
//
//   qv::testing::JoinedThread worker([&] { queue.close(); }, [&] { run(queue); });
//   ASSERT_TRUE(...);  // a failure here closes the queue and joins the worker
#pragma once

#include <functional>
#include <thread>
#include <utility>

namespace qv::testing {

class JoinedThread {
 public:
  JoinedThread() = default;
  template <class F>
  JoinedThread(std::function<void()> release, F&& body)
      : release_(std::move(release)), thread_(std::forward<F>(body)) {}
  JoinedThread(JoinedThread&&) = default;
  JoinedThread& operator=(JoinedThread&& other) {
    end();
    release_ = std::move(other.release_);
    thread_ = std::move(other.thread_);
    return *this;
  }
  ~JoinedThread() { end(); }

  // Joins without releasing: the thread ends by itself.
  void join() { thread_.join(); }
  bool joinable() const { return thread_.joinable(); }

 private:
  void end() {
    if (!thread_.joinable()) return;
    if (release_) release_();
    thread_.join();
  }

  std::function<void()> release_;
  std::jthread thread_;
};

}  // namespace qv::testing
