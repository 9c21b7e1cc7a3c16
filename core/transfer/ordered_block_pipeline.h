// Spreads the work on a run of blocks over cores while keeping their order:
// a step that may run for several blocks at once (opening a seal and checking
// a block's hash, or reading, hashing and sealing one), then either a step
// that runs one block at a time in index order (writing it into the partial
// file and feeding the whole-file hash), or a consumer that takes the blocks
// back in index order (the connection that writes them).
//
// Memory stays flat: the pipeline owns `depth` buffers and a block waits for a
// free one, so a fast producer waits for slow steps instead of queueing.
//
//   OrderedBlockPipeline p({.depth = 4, .workers = 2, .buffer_size = n}, steps);
//   PipelineSlot* s = co_await p.acquire();   // waits while `depth` are taken
//   fill s->bytes; s->length = ...; s->index = i;
//   p.submit(s);
//   ...
//   Status end = co_await p.finish();        // every block done; the first failure
//
// A producer on a plain thread (no event loop) uses acquire_blocking() and
// finish_blocking() instead.
//
// After a failure of the serial step (or a cancel) the steps of later blocks
// are skipped and their buffers come back at once. Every call is thread-safe;
// the awaiting calls resume on the caller's executor. The destructor waits for
// the steps running at that moment and drops the rest; run on one of the
// pipeline's own workers (from inside a step or a buffer's return), it waits
// for the others and that worker stops once it is back in its loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"

namespace qv::transfer {

// One block's buffer and what the parallel step said of it.
struct PipelineSlot {
  std::uint64_t index = 0;
  // buffer_size bytes owned by the pipeline; the first `length` are the block's.
  std::span<std::uint8_t> bytes;
  std::size_t length = 0;
  Status parallel;  // the parallel step's result, read by the serial step or the consumer
  crypto::ByteView view() const { return crypto::ByteView(bytes.data(), length); }
};

struct PipelineSteps {
  // Runs on any worker, for several blocks at once.
  std::function<Status(PipelineSlot&)> parallel;
  // Runs one block at a time, in index order, after its parallel step; its
  // failure ends the run. Empty: the blocks are taken back with next().
  std::function<Status(PipelineSlot&)> serial;
};

struct PipelineOptions {
  std::size_t depth = 4;    // buffers, so blocks in flight at most
  std::size_t workers = 2;  // threads running the steps
  std::size_t buffer_size = 0;
  // Each buffer is placed so that this offset into it starts a page
  // (kPipelinePageAlign bytes): the receiver passes the frame header size,
  // so the opened plaintext it writes at a page-aligned file offset sits on
  // a page in memory too, and the kernel copies it into the file's pages
  // whole.
  std::size_t aligned_at = 0;
};

inline constexpr std::size_t kPipelinePageAlign = 4096;

class OrderedBlockPipeline {
  struct Impl;

 public:
  // Starts the workers; throws std::system_error when one cannot be started
  // (the others stopped again).
  OrderedBlockPipeline(PipelineOptions options, PipelineSteps steps);
  ~OrderedBlockPipeline();
  OrderedBlockPipeline(const OrderedBlockPipeline&) = delete;
  OrderedBlockPipeline& operator=(const OrderedBlockPipeline&) = delete;

  // A free buffer; waits while every buffer is in flight. Null once closed.
  boost::asio::awaitable<PipelineSlot*> acquire();
  // A free buffer now, or none.
  PipelineSlot* try_acquire();
  // acquire() for a plain thread: blocks it while every buffer is in flight.
  // Never call it from a step or an event loop's thread. Null once closed.
  PipelineSlot* acquire_blocking();
  // Hands a filled buffer to the steps. Blocks are submitted in index order,
  // each index once.
  void submit(PipelineSlot* slot);
  // Without a serial step: the next block in index order once its parallel
  // step ran. Give it back with release() when done with its bytes. Null
  // once closed.
  boost::asio::awaitable<PipelineSlot*> next();
  // Gives back a buffer taken with acquire() or next().
  void release(PipelineSlot* slot);
  // Waits until every buffer is back; the first failure, if any.
  boost::asio::awaitable<Status> finish();
  // finish() for a plain thread, which blocks until then. Afterwards the
  // pipeline takes further blocks, their indices going on from the last one
  // submitted; a failure stays.
  Status finish_blocking();
  // Skips the steps of every block not yet done; finish() gives `why`.
  void cancel(QvError why);
  // For an owner whose event loop is about to go: a cancel, and every wait of
  // acquire() or next() pending now or started later ends at once with no
  // buffer, so no buffer's return resumes a wait on a loop that is gone.
  // finish() then waits for the steps running at that moment on the calling
  // thread and gives the failure.
  void close();
  std::optional<QvError> failure() const;
  // Buffers not free now, and the most there ever were.
  std::size_t in_flight() const;
  std::size_t peak_in_flight() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qv::transfer
