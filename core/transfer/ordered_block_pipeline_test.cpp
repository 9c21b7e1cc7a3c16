// The ordered pipeline: blocks come out of the in-order part in index order
// whatever order their parallel steps end in; a failure in either step ends
// the run with that error and gives every buffer back; a cancel does the same;
// a producer faster than the steps never holds more than `depth` buffers.
#include "core/transfer/ordered_block_pipeline.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace qv::transfer {
namespace detail_ordered_block_pipeline_test {

namespace asio = boost::asio;

// Runs `producer` on a fresh context until it ends.
template <class F>
void run_producer(F producer) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  asio::co_spawn(io, producer(), [&](std::exception_ptr e) {
    guard.reset();
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

// Submits blocks 0..count-1 (stopping at a failure) and gives finish()'s result.
asio::awaitable<Status> produce(OrderedBlockPipeline& p, std::uint64_t count, std::uint64_t* submitted) {
  for (std::uint64_t i = 0; i < count; ++i) {
    PipelineSlot* s = co_await p.acquire();
    if (p.failure()) {
      p.release(s);
      break;
    }
    s->index = i;
    s->length = 1;
    s->bytes[0] = static_cast<std::uint8_t>(i);
    p.submit(s);
    ++*submitted;
  }
  Status end = co_await p.finish();
  co_return end;
}

// Block 0's parallel step ends only after block 1's has: the in-order part
// must still see 0 before 1, in both modes.
TEST(OrderedBlockPipeline, KeepsIndexOrderWhenParallelStepsEndOutOfOrder) {
  for (const bool consumer : {false, true}) {
    SCOPED_TRACE(consumer ? "consumer" : "serial step");
    std::promise<void> one_done;
    auto one_done_f = one_done.get_future().share();
    std::mutex mu;
    std::vector<std::uint64_t> seen;
    PipelineSteps steps;
    steps.parallel = [&, one_done_f](PipelineSlot& s) -> Status {
      if (s.index == 0) one_done_f.wait();
      if (s.index == 1) one_done.set_value();
      return {};
    };
    if (!consumer) {
      steps.serial = [&](PipelineSlot& s) -> Status {
        std::lock_guard l(mu);
        seen.push_back(s.bytes[0]);
        return {};
      };
    }
    OrderedBlockPipeline p({.depth = 3, .workers = 2, .buffer_size = 1}, steps);
    constexpr std::uint64_t kBlocks = 40;
    run_producer([&]() -> asio::awaitable<void> {
      if (consumer) {
        // Fill, then take each block back in order and refill its buffer.
        std::uint64_t sent = 0;
        while (sent < kBlocks) {
          PipelineSlot* s = p.try_acquire();
          if (!s) {
            PipelineSlot* got = co_await p.next();
            seen.push_back(got->bytes[0]);
            p.release(got);
            continue;
          }
          s->index = sent;
          s->length = 1;
          s->bytes[0] = static_cast<std::uint8_t>(sent++);
          p.submit(s);
        }
        while (seen.size() < kBlocks) {
          PipelineSlot* got = co_await p.next();
          seen.push_back(got->bytes[0]);
          p.release(got);
        }
        Status end = co_await p.finish();
        EXPECT_TRUE(end);
      } else {
        std::uint64_t submitted = 0;
        Status end = co_await produce(p, kBlocks, &submitted);
        EXPECT_TRUE(end);
      }
    });
    ASSERT_EQ(seen.size(), kBlocks);
    for (std::uint64_t i = 0; i < kBlocks; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_EQ(p.in_flight(), 0u);
  }
}

// A failure at block 5 in either step, or a cancel there: the run ends with
// that error, nothing after block 5 reaches the serial step, and every buffer
// is free again.
TEST(OrderedBlockPipeline, AFailureOrACancelEndsTheRunWithItsErrorAndFreesEveryBuffer) {
  enum class Where { Parallel, Serial, Cancel };
  struct Case {
    const char* name;
    Where where;
    const char* text;
  };
  const Case cases[] = {{"parallel step fails", Where::Parallel, "per-block hash mismatch at block 5"},
                        {"serial step fails", Where::Serial, "write plaintext block: No space left on device"},
                        {"cancelled", Where::Cancel, "send cancelled"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::uint64_t> serial_calls{0};
    std::uint64_t last_serial = 0;
    OrderedBlockPipeline* self = nullptr;
    PipelineSteps steps;
    steps.parallel = [&](PipelineSlot& s) -> Status {
      if (c.where == Where::Parallel && s.index == 5) return fail(ErrorKind::VerificationFailed, c.text);
      return {};
    };
    steps.serial = [&](PipelineSlot& s) -> Status {
      ++serial_calls;
      last_serial = s.index;
      if (!s.parallel) return fail(s.parallel.error());
      if (c.where == Where::Serial && s.index == 5) return fail(ErrorKind::Io, c.text);
      if (c.where == Where::Cancel && s.index == 5) self->cancel(QvError(ErrorKind::Transport, c.text));
      return {};
    };
    OrderedBlockPipeline p({.depth = 4, .workers = 2, .buffer_size = 1}, steps);
    self = &p;
    std::uint64_t submitted = 0;
    Status end;
    run_producer([&]() -> asio::awaitable<void> { end = co_await produce(p, 1000, &submitted); });
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().text, c.text);
    EXPECT_EQ(last_serial, 5u);
    EXPECT_EQ(serial_calls.load(), 6u);
    EXPECT_LT(submitted, 1000u) << "the producer stops at the failure";
    EXPECT_EQ(p.in_flight(), 0u);
  }
}

// While the serial step is held, a producer with 100 blocks gets exactly
// `depth` buffers and then waits; released, all 100 go through in order.
TEST(OrderedBlockPipeline, BackPressureHoldsTheProducerAtDepthBuffers) {
  constexpr std::size_t kDepth = 3;
  std::promise<void> open;
  auto gate = open.get_future().share();
  std::vector<std::uint64_t> seen;
  PipelineSteps steps;
  steps.parallel = [](PipelineSlot&) -> Status { return {}; };
  steps.serial = [&, gate](PipelineSlot& s) -> Status {
    gate.wait();
    seen.push_back(s.index);
    return {};
  };
  OrderedBlockPipeline p({.depth = kDepth, .workers = 2, .buffer_size = 1}, steps);
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::uint64_t submitted = 0;
  Status end = fail(ErrorKind::Internal, "not run");
  asio::co_spawn(io, produce(p, 100, &submitted), [&](std::exception_ptr, Status s) {
    end = std::move(s);
    guard.reset();
  });
  io.poll();  // runs the producer until it waits for a buffer
  EXPECT_EQ(submitted, kDepth);
  EXPECT_EQ(p.in_flight(), kDepth);
  open.set_value();
  io.run();
  EXPECT_TRUE(end);
  EXPECT_EQ(submitted, 100u);
  EXPECT_EQ(p.peak_in_flight(), kDepth);
  ASSERT_EQ(seen.size(), 100u);
  for (std::uint64_t i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
}

// A producer on a plain thread: with every buffer out, acquire_blocking
// waits until one comes back (100 blocks through 2 buffers, all in order);
// finish_blocking waits until the steps of every block ran and gives the
// serial step's failure, which stays for later blocks.
TEST(OrderedBlockPipeline, BlockingCallsWaitForABufferAndForTheSteps) {
  {
    std::vector<std::uint64_t> seen;
    PipelineSteps steps;
    steps.parallel = [](PipelineSlot&) -> Status { return {}; };
    steps.serial = [&](PipelineSlot& s) -> Status {
      seen.push_back(s.bytes[0]);
      return {};
    };
    OrderedBlockPipeline p({.depth = 2, .workers = 2, .buffer_size = 1}, steps);
    for (std::uint64_t i = 0; i < 100; ++i) {
      PipelineSlot* s = p.acquire_blocking();
      ASSERT_NE(s, nullptr);
      s->index = i;
      s->length = 1;
      s->bytes[0] = static_cast<std::uint8_t>(i);
      p.submit(s);
    }
    EXPECT_TRUE(p.finish_blocking());
    ASSERT_EQ(seen.size(), 100u);
    for (std::uint64_t i = 0; i < 100; ++i) EXPECT_EQ(seen[i], i);
    EXPECT_EQ(p.peak_in_flight(), 2u);
  }
  std::promise<void> open;
  auto gate = open.get_future().share();
  std::atomic<int> serial_runs{0};
  PipelineSteps steps;
  steps.parallel = [gate](PipelineSlot& s) -> Status {
    if (s.index == 0) gate.wait();
    return {};
  };
  steps.serial = [&](PipelineSlot& s) -> Status {
    ++serial_runs;
    if (s.index == 2) return fail(ErrorKind::Io, "write plaintext block: No space left on device");
    return {};
  };
  OrderedBlockPipeline p({.depth = 2, .workers = 2, .buffer_size = 1}, steps);
  for (std::uint64_t i = 0; i < 2; ++i) {
    PipelineSlot* s = p.acquire_blocking();
    s->index = i;
    s->length = 1;
    p.submit(s);
  }
  auto third = std::async(std::launch::async, [&] { return p.acquire_blocking(); });
  EXPECT_EQ(third.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "a buffer while both are out";
  open.set_value();
  PipelineSlot* s = third.get();
  ASSERT_NE(s, nullptr);
  s->index = 2;
  s->length = 1;
  p.submit(s);
  Status end = p.finish_blocking();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, ErrorKind::Io);
  EXPECT_EQ(serial_runs.load(), 3);
  EXPECT_EQ(p.in_flight(), 0u);
  s = p.acquire_blocking();
  s->index = 3;
  s->length = 1;
  p.submit(s);
  EXPECT_FALSE(p.finish_blocking());
  EXPECT_EQ(serial_runs.load(), 3) << "no serial step after the failure";
}

// The owner drops the pipeline from inside a serial step, as a connection
// task's frame does when a buffer's return completes its wait on a context
// that is already gone: the destructor runs on a worker of the pipeline, which
// must not wait for itself, and no step runs after it.
TEST(OrderedBlockPipeline, DestroyedOnItsOwnWorkerItStopsWithoutWaitingForItself) {
  std::unique_ptr<OrderedBlockPipeline> owner;
  std::atomic<int> serial_runs{0};
  std::promise<void> all_in;
  auto submitted = all_in.get_future().share();
  std::promise<void> dropped;
  PipelineSteps steps;
  steps.parallel = [](PipelineSlot&) -> Status { return {}; };
  steps.serial = [&, submitted](PipelineSlot&) -> Status {
    submitted.wait();
    if (serial_runs.fetch_add(1) == 0) {
      owner.reset();
      dropped.set_value();
    }
    return {};
  };
  owner = std::make_unique<OrderedBlockPipeline>(PipelineOptions{.depth = 3, .workers = 2, .buffer_size = 1}, steps);
  std::vector<PipelineSlot*> slots;
  for (std::uint64_t i = 0; i < 3; ++i) {
    PipelineSlot* s = owner->try_acquire();
    ASSERT_NE(s, nullptr);
    s->index = i;
    s->length = 1;
    slots.push_back(s);
  }
  auto* raw = owner.get();
  for (auto* s : slots) raw->submit(s);
  all_in.set_value();
  dropped.get_future().wait();
  EXPECT_FALSE(owner);
  EXPECT_EQ(serial_runs.load(), 1);
}

// A connection task waits for a buffer while every one is in a step, and its
// event loop goes (a server's stop): closed first, the pipeline ends that wait
// while the loop is there, the task's frame goes with the loop, and a buffer
// coming back afterwards resumes nothing on the freed loop. Closed, every
// later wait ends at once too.
TEST(OrderedBlockPipeline, ClosedBeforeItsLoopGoesABufferComingBackLaterResumesNothing) {
  std::promise<void> let_go;
  auto hold = let_go.get_future().share();
  PipelineSteps steps;
  steps.parallel = [](PipelineSlot&) -> Status { return {}; };
  steps.serial = [hold](PipelineSlot&) -> Status {
    hold.wait();
    return {};
  };
  OrderedBlockPipeline p({.depth = 1, .workers = 1, .buffer_size = 1}, steps);
  bool waiting = false;
  auto frame_alive = std::make_shared<int>(0);
  std::weak_ptr<int> frame = frame_alive;
  auto io = std::make_unique<asio::io_context>();
  asio::co_spawn(
      *io,
      [&, held = std::move(frame_alive)]() -> asio::awaitable<void> {
        PipelineSlot* first = co_await p.acquire();
        first->index = 0;
        first->length = 1;
        p.submit(first);
        waiting = true;
        (void)co_await p.acquire();  // the only buffer is held in the serial step
        waiting = false;
      },
      asio::detached);
  io->poll();
  ASSERT_TRUE(waiting);
  p.close();
  io.reset();
  EXPECT_TRUE(frame.expired()) << "the task's frame went with its loop";
  let_go.set_value();
  EXPECT_EQ(p.acquire_blocking(), nullptr);
  run_producer([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await p.acquire(), nullptr);
    EXPECT_EQ(co_await p.next(), nullptr);
    Status end = co_await p.finish();
    EXPECT_FALSE(end);
    if (!end) EXPECT_EQ(end.error().kind, ErrorKind::Cancelled);
  });
  EXPECT_EQ(p.in_flight(), 0u);
}

// Every buffer is placed so the asked offset starts a page (where the receiver
// puts a frame's plaintext for a direct write), for any buffer size.
TEST(OrderedBlockPipeline, BuffersStartAPageAtTheAskedOffset) {
  for (const std::size_t aligned_at : {std::size_t{0}, std::size_t{4}, std::size_t{5000}}) {
    SCOPED_TRACE(aligned_at);
    PipelineSteps steps;
    steps.parallel = [](PipelineSlot&) -> Status { return {}; };
    steps.serial = [](PipelineSlot&) -> Status { return {}; };
    constexpr std::size_t kSize = 3 * kPipelinePageAlign + 20;
    OrderedBlockPipeline p({.depth = 3, .workers = 1, .buffer_size = kSize, .aligned_at = aligned_at}, steps);
    std::vector<PipelineSlot*> held;
    while (PipelineSlot* s = p.try_acquire()) held.push_back(s);
    ASSERT_EQ(held.size(), 3u);
    for (PipelineSlot* s : held) {
      EXPECT_EQ(s->bytes.size(), kSize);
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(s->bytes.data() + aligned_at) % kPipelinePageAlign, 0u);
      s->bytes.back() = 1;  // the whole size is writable
      p.release(s);
    }
  }
}

}  // namespace detail_ordered_block_pipeline_test
}  // namespace qv::transfer
