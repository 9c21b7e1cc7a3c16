// Blocking inside a task without holding up the runtime.
//
//   auto peers = qv::run_blocking([&] { return read_platform_radio_state(); });
//
// On a runtime worker, a relief thread takes the worker's place once `fn` has
// run for a couple of milliseconds, and for as long as it goes on, so the
// runtime's other tasks keep running; the calling thread leaves the runtime's
// context meanwhile, which makes block_on allowed inside.
// Anywhere else `fn` simply runs. Returns what `fn` returns.
#pragma once

#include <memory>
#include <utility>

namespace qv {

namespace runtime_detail {
struct BlockingSpan;
}

// While alive on a worker thread, the thread is out of the runtime, and once it
// has lasted a couple of milliseconds a relief thread runs the runtime in its place.
class BlockingSection {
 public:
  BlockingSection();
  ~BlockingSection();
  BlockingSection(const BlockingSection&) = delete;
  BlockingSection& operator=(const BlockingSection&) = delete;

 private:
  std::shared_ptr<runtime_detail::BlockingSpan> span_;
};

template <class F>
decltype(auto) run_blocking(F&& fn) {
  BlockingSection section;
  return std::forward<F>(fn)();
}

}  // namespace qv
