#include "core/transfer/ordered_block_pipeline.h"

#include <condition_variable>
#include <cstdlib>
#include <new>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "core/platform/runtime/thread_name.h"

namespace qv::transfer {

namespace asio = boost::asio;
using SlotChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, PipelineSlot*)>;

struct OrderedBlockPipeline::Impl {
  Impl(PipelineOptions o, PipelineSteps s)
      : options(o), steps(std::move(s)), free(asio::system_executor(), o.depth), ready(asio::system_executor(), o.depth) {
    slots.resize(options.depth);
    const std::size_t lead = (kPipelinePageAlign - o.aligned_at % kPipelinePageAlign) % kPipelinePageAlign;
    const std::size_t whole = lead + options.buffer_size;
    const std::size_t rounded = (whole + kPipelinePageAlign - 1) / kPipelinePageAlign * kPipelinePageAlign;
    for (auto& slot : slots) {
      auto* raw = static_cast<std::uint8_t*>(std::aligned_alloc(kPipelinePageAlign, std::max(rounded, kPipelinePageAlign)));
      if (!raw) throw std::bad_alloc();
      storage.emplace_back(raw);
      slot.bytes = std::span<std::uint8_t>(raw + lead, options.buffer_size);
      free.try_send(boost::system::error_code{}, &slot);
    }
  }

  struct FreeRaw {
    void operator()(std::uint8_t* p) const { std::free(p); }
  };

  PipelineOptions options;
  PipelineSteps steps;
  std::vector<std::unique_ptr<std::uint8_t, FreeRaw>> storage;  // one page-aligned allocation per slot
  std::vector<PipelineSlot> slots;  // never resized after construction
  SlotChannel free;                 // buffers nobody holds
  SlotChannel ready;                // consumer mode: blocks in order, parallel step done

  mutable std::mutex mu;
  std::condition_variable work_cv;
  std::deque<PipelineSlot*> queue;          // submitted, parallel step not started
  std::map<std::uint64_t, PipelineSlot*> done;  // parallel step done, waiting for their turn
  std::optional<std::uint64_t> next_index;  // the next block the serial step (or the consumer) takes
  bool ordering = false;                    // a thread is running the in-order part
  std::optional<QvError> failed;
  std::size_t taken = 0;  // buffers not free
  std::size_t peak = 0;
  // Plain-thread waiters: buffers on their way back into `free`, and a count
  // of those that arrived, so a blocked acquire or finish wakes on each.
  std::condition_variable back_cv;
  std::size_t returning = 0;
  std::uint64_t returned = 0;
  bool stopping = false;
  // Closed by an owner whose event loop goes: no wait on the channels any more.
  bool closed = false;
  std::size_t running = 0;  // parallel steps at work now
  std::vector<std::thread> threads;

  void took() {
    std::lock_guard l(mu);
    ++taken;
    peak = std::max(peak, taken);
  }

  void give_back(PipelineSlot* slot) {
    {
      std::lock_guard l(mu);
      --taken;
      ++returning;
    }
    free.try_send(boost::system::error_code{}, slot);
    {
      std::lock_guard l(mu);
      --returning;
      ++returned;
    }
    back_cv.notify_all();
  }

  void work() {
    for (;;) {
      PipelineSlot* slot = nullptr;
      bool skip = false;
      {
        std::unique_lock l(mu);
        work_cv.wait(l, [&] { return stopping || !queue.empty(); });
        if (stopping) return;
        slot = queue.front();
        queue.pop_front();
        ++running;
        skip = failed.has_value();
      }
      slot->parallel = skip ? Status{} : steps.parallel(*slot);
      in_order(slot);
    }
  }

  // The block joins the finished ones; whichever thread finds the next one
  // due runs the in-order part for as many as are ready.
  void in_order(PipelineSlot* slot) {
    std::unique_lock l(mu);
    --running;
    done.emplace(slot->index, slot);
    if (ordering) return;
    ordering = true;
    for (;;) {
      // A pipeline destroyed from inside a step: its owner, whom the steps
      // serve, is gone, so nothing more runs.
      if (stopping) break;
      auto it = done.begin();
      if (it == done.end() || (next_index && it->first != *next_index)) break;
      PipelineSlot* due = it->second;
      done.erase(it);
      next_index = due->index + 1;
      const bool skip = failed.has_value();
      l.unlock();
      if (!steps.serial) {
        ready.try_send(boost::system::error_code{}, due);
      } else {
        if (!skip) {
          auto st = steps.serial(*due);
          if (!st) {
            std::lock_guard g(mu);
            if (!failed) failed = st.error();
          }
        }
        give_back(due);
      }
      l.lock();
    }
    ordering = false;
    l.unlock();
    back_cv.notify_all();
  }

  // Blocks the caller until no step runs and none is due: after a close,
  // where the blocks left skip their steps and come back at once.
  void quiesce() {
    std::unique_lock l(mu);
    back_cv.wait(l, [&] { return running == 0 && queue.empty() && !ordering; });
  }
};

OrderedBlockPipeline::OrderedBlockPipeline(PipelineOptions options, PipelineSteps steps)
    : impl_(std::make_shared<Impl>(options, std::move(steps))) {
  if (impl_->options.workers == 0) impl_->options.workers = 1;
  try {
    for (std::size_t i = 0; i < impl_->options.workers; ++i) {
      // Each worker holds the shared state: the pipeline may be destroyed on a
      // worker (its owner dropped from a step's completion), and that worker
      // then leaves through state that is still there.
      impl_->threads.emplace_back([impl = impl_] {
        set_current_thread_name("qv-block-pipe");
        impl->work();
      });
    }
  } catch (...) {
    // A thread that could not be started: the ones that were stop before the
    // error leaves (a joinable thread destroyed would end the process).
    {
      std::lock_guard l(impl_->mu);
      impl_->stopping = true;
    }
    impl_->work_cv.notify_all();
    for (auto& t : impl_->threads) t.join();
    throw;
  }
}

OrderedBlockPipeline::~OrderedBlockPipeline() {
  {
    std::lock_guard l(impl_->mu);
    impl_->stopping = true;
  }
  impl_->work_cv.notify_all();
  // A worker cannot wait for itself: when the last owner goes on one, that
  // one is let go and ends by itself once it is back in its loop.
  const auto self = std::this_thread::get_id();
  for (auto& t : impl_->threads) {
    if (t.get_id() == self) {
      t.detach();
    } else {
      t.join();
    }
  }
  impl_->free.close();
  impl_->ready.close();
}

asio::awaitable<PipelineSlot*> OrderedBlockPipeline::acquire() {
  auto [ec, slot] = co_await impl_->free.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return nullptr;
  impl_->took();
  co_return slot;
}

PipelineSlot* OrderedBlockPipeline::try_acquire() {
  PipelineSlot* got = nullptr;
  impl_->free.try_receive([&](boost::system::error_code, PipelineSlot* s) { got = s; });
  if (got) impl_->took();
  return got;
}

PipelineSlot* OrderedBlockPipeline::acquire_blocking() {
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard l(impl_->mu);
      if (impl_->closed) return nullptr;
      seen = impl_->returned;
    }
    if (PipelineSlot* slot = try_acquire()) return slot;
    // A buffer that came back after `seen` was read moved the count on.
    std::unique_lock l(impl_->mu);
    impl_->back_cv.wait(l, [&] { return impl_->returned != seen || impl_->closed; });
  }
}

void OrderedBlockPipeline::submit(PipelineSlot* slot) {
  {
    std::lock_guard l(impl_->mu);
    if (!impl_->next_index) impl_->next_index = slot->index;
    impl_->queue.push_back(slot);
  }
  impl_->work_cv.notify_one();
}

asio::awaitable<PipelineSlot*> OrderedBlockPipeline::next() {
  auto [ec, slot] = co_await impl_->ready.async_receive(asio::as_tuple(asio::use_awaitable));
  co_return ec ? nullptr : slot;
}

void OrderedBlockPipeline::release(PipelineSlot* slot) { impl_->give_back(slot); }

asio::awaitable<Status> OrderedBlockPipeline::finish() {
  std::vector<PipelineSlot*> all;
  for (std::size_t i = 0; i < impl_->options.depth; ++i) {
    auto [ec, slot] = co_await impl_->free.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Closed: the steps still at work use the owner's state, so they end
      // before the owner goes on.
      impl_->quiesce();
      break;
    }
    all.push_back(slot);
  }
  for (auto* s : all) impl_->free.try_send(boost::system::error_code{}, s);
  std::lock_guard l(impl_->mu);
  if (impl_->failed) co_return std::unexpected(*impl_->failed);
  co_return Status{};
}

Status OrderedBlockPipeline::finish_blocking() {
  std::unique_lock l(impl_->mu);
  impl_->back_cv.wait(l, [&] { return impl_->taken == 0 && impl_->returning == 0; });
  if (impl_->failed) return std::unexpected(*impl_->failed);
  return Status{};
}

void OrderedBlockPipeline::cancel(QvError why) {
  std::lock_guard l(impl_->mu);
  if (!impl_->failed) impl_->failed = std::move(why);
}

void OrderedBlockPipeline::close() {
  {
    std::lock_guard l(impl_->mu);
    if (!impl_->failed) impl_->failed = fail(ErrorKind::Cancelled, "block pipeline closed").error();
    impl_->closed = true;
  }
  impl_->free.close();
  impl_->ready.close();
  impl_->back_cv.notify_all();
}

std::optional<QvError> OrderedBlockPipeline::failure() const {
  std::lock_guard l(impl_->mu);
  return impl_->failed;
}

std::size_t OrderedBlockPipeline::in_flight() const {
  std::lock_guard l(impl_->mu);
  return impl_->taken;
}

std::size_t OrderedBlockPipeline::peak_in_flight() const {
  std::lock_guard l(impl_->mu);
  return impl_->peak;
}

}  // namespace qv::transfer
