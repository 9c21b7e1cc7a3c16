#include "core/platform/runtime/blocking_pool_internal.h"

#include <utility>

#include "core/platform/runtime/runtime_names.h"

namespace qv::runtime_detail {

BlockingPool::BlockingPool(std::function<void()> thread_init, std::size_t max_threads,
                           std::chrono::milliseconds idle)
    : thread_init_(std::move(thread_init)), max_threads_(max_threads), idle_(idle) {}

BlockingPool::~BlockingPool() {
  stop();
  join();
}

void BlockingPool::submit(Job job) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  queue_.push_back(std::move(job));
  if (queue_.size() <= idle_count_) {
    cv_.notify_one();
    return;
  }
  prune_exited_locked();
  if (slots_.size() >= max_threads_) return;  // a busy thread takes it when it is free
  auto slot = std::make_unique<Slot>();
  Slot* raw = slot.get();
  slots_.push_back(std::move(slot));
  // The slot is filled before the thread can look at it: run() takes mu_ first.
  raw->thread = PlainThread::start(runtime_names::kBlockingThread, [this, raw] { run(raw); });
}

void BlockingPool::prune_exited_locked() {
  std::erase_if(slots_, [](const std::unique_ptr<Slot>& s) {
    if (!s->exited) return false;
    s->thread.join();  // it has left run() and holds nothing
    return true;
  });
}

void BlockingPool::run(Slot* slot) {
  if (thread_init_) thread_init_();
  std::unique_lock lock(mu_);
  for (;;) {
    if (stopping_) break;
    if (!queue_.empty()) {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;  // release what the job holds before taking the lock again
      lock.lock();
      continue;
    }
    ++idle_count_;
    const bool woken = cv_.wait_for(lock, idle_, [&] { return stopping_ || !queue_.empty(); });
    --idle_count_;
    if (!woken) break;
  }
  slot->exited = true;
}

void BlockingPool::stop() {
  std::lock_guard lock(mu_);
  stopping_ = true;
  cv_.notify_all();
}

void BlockingPool::join() {
  std::vector<std::unique_ptr<Slot>> slots;
  std::deque<Job> unrun;
  {
    std::lock_guard lock(mu_);
    slots.swap(slots_);
  }
  for (auto& s : slots) {
    if (s->thread.joinable()) s->thread.join();
  }
  {
    std::lock_guard lock(mu_);
    unrun.swap(queue_);
  }
  // Dropped outside the lock: a job may own things whose release calls back in.
}

}  // namespace qv::runtime_detail
