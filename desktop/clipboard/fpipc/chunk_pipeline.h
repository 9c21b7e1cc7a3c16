// Hands a stream of chunks to a thread of its own that drains them in order,
// so the next chunk is made (read from a socket or a staged file) while this
// one goes out (into a file or a socket): the stream then moves at the pace of
// the slower side, not of both in turn.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qv::desktop::fpipc {

class ChunkPipeline {
 public:
  // Called on the pipeline's thread with each chunk, in order; a message
  // stops the pipeline, and every later call here gives it.
  using Drain = std::function<std::expected<void, std::string>(std::string_view chunk)>;
  // At most `slots` chunks wait at once.
  explicit ChunkPipeline(Drain drain, std::size_t slots = 4);
  ~ChunkPipeline();  // finish()
  ChunkPipeline(const ChunkPipeline&) = delete;
  ChunkPipeline& operator=(const ChunkPipeline&) = delete;

  // The next free slot's memory for `n` bytes, waiting while all are taken: a
  // chunk made straight in it is taken by put() without a copy.
  std::expected<char*, std::string> room(std::size_t n);
  // Takes `chunk` into the next free slot (copied, unless it lies in the
  // memory room() gave), waiting while all are taken. An empty chunk is
  // dropped.
  std::expected<void, std::string> put(std::string_view chunk);
  // Waits until every chunk taken is drained (or draining failed) and stops
  // the thread; gives the first failure. Idempotent.
  std::expected<void, std::string> finish();

 private:
  void run();

  Drain drain_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> slots_;  // a ring: `queued_` full slots from `head_`
  std::size_t head_ = 0;
  std::size_t queued_ = 0;
  bool closing_ = false;
  std::optional<std::string> error_;
  std::thread thread_;
};

}  // namespace qv::desktop::fpipc
