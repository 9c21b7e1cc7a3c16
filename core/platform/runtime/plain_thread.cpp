/*
 * Starts named pthreads with a chosen stack size and owns each one through a move-only handle. The
 * name and body travel to the new thread in a heap block that the thread itself frees. joinable_
 * tells whether this handle still owes the thread a join or detach; moves, join and detach all
 * clear it, so that happens at most once.
 */
#include "core/platform/runtime/plain_thread.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "core/obs/fatal.h"
#include "core/platform/runtime/thread_name.h"
#include "core/platform/runtime/thread_stack.h"

namespace qv {
namespace {

struct Start {
  std::string name;
  PlainThread::Body body;
};

// noexcept turns an exception escaping the body into std::terminate.
void* thread_entry(void* arg) noexcept {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  set_current_thread_name(start->name);
  start->body();
  return nullptr;
}

std::size_t stack_size() {
  // The variable names a minimum; the system will not go below its own.
  return std::max(min_stack_bytes(), static_cast<std::size_t>(PTHREAD_STACK_MIN));
}

}  // namespace

Result<PlainThread> PlainThread::try_start(std::string_view name, Body body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) {
    return fail(ErrorKind::Internal, fmt::format("spawn thread {}: {}", name, std::strerror(rc)));
  }
  int rc = pthread_attr_setstacksize(&attr, stack_size());
  PlainThread thread;
  if (rc == 0) {
    // The name is copied because the caller's view may be gone before the new thread reads it.
    auto start = std::make_unique<Start>(Start{std::string(name), std::move(body)});
    rc = pthread_create(&thread.id_, &attr, &thread_entry, start.get());
    if (rc == 0) {
      // The new thread owns the block now and may already have freed it; after a failed create,
      // the unique_ptr frees it here.
      start.release();
      thread.joinable_ = true;
    }
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail(ErrorKind::Internal, fmt::format("spawn thread {}: {}", name, std::strerror(rc)));
  return thread;
}

PlainThread PlainThread::start(std::string_view name, Body body) {
  auto thread = try_start(name, std::move(body));
  if (!thread) fatal(thread.error().text);
  return std::move(*thread);
}

PlainThread::PlainThread(PlainThread&& other) noexcept
    : id_(other.id_), joinable_(std::exchange(other.joinable_, false)) {}

PlainThread& PlainThread::operator=(PlainThread&& other) noexcept {
  if (this != &other) {
    // Overwriting id_ first would lose the held thread, leaving its resources unreclaimed when it
    // ends.
    if (joinable_) detach();
    id_ = other.id_;
    joinable_ = std::exchange(other.joinable_, false);
  }
  return *this;
}

PlainThread::~PlainThread() {
  if (joinable_) detach();
}

void PlainThread::join() {
  if (!joinable_) fatal("join of a thread that is not joinable");
  if (pthread_equal(id_, pthread_self())) fatal("a thread cannot join itself");
  joinable_ = false;
  if (int rc = pthread_join(id_, nullptr); rc != 0) fatal(fmt::format("join thread: {}", std::strerror(rc)));
}

void PlainThread::detach() {
  if (!joinable_) return;
  joinable_ = false;
  (void)pthread_detach(id_);
}

}  // namespace qv
