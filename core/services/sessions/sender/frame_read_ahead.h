// The blocks of one file read, checked and sealed a few ahead on other cores
// while the connection writes. It belongs to the file, not to one stream:
// when a carrier fails under a stream, the frames in hand (the one that was
// being written, the one written before it, which may have been lost on the
// way, and those made after them) wait through the heal, and the stream on
// the next path, which resumes at the block the receiver has not committed,
// takes them instead of reading, hashing and sealing them again. A frame is
// sealed from its block's index alone, so the bytes are the same either way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "core/ports/transports/data_rung.h"
#include "core/services/sessions/sender/block_seal.h"
#include "core/transfer/ordered_block_pipeline.h"

namespace qv::sessions {

// How many frames of a stream may be in hand at once: the one being written
// and those being read, hashed and sealed ahead of it on other cores (the
// frame written before it is kept beside them).
constexpr std::size_t kFrameReadAhead = 5;

class FrameReadAhead {
 public:
  using Out = ports::DataResult<std::span<const std::uint8_t>>;

  explicit FrameReadAhead(const BlockSealContext& ctx) : ctx_(ctx) {}
  ~FrameReadAhead() { stop(); }
  FrameReadAhead(const FrameReadAhead&) = delete;
  FrameReadAhead& operator=(const FrameReadAhead&) = delete;

  // Block i's frame. Of the frames handed out, the one before i stays in
  // hand and older ones go back; a writer that goes back further, or skips,
  // gets a fresh read-ahead from i.
  boost::asio::awaitable<Out> frame(std::uint64_t i);
  // Every frame handed out was written: their buffers go back.
  void give_back_handed();
  // Ends the read-ahead; the frames in hand are dropped.
  void stop();
  bool holds_frames() const { return ahead_ != nullptr; }
  // Why the last frame that could not be made failed (its block could not be
  // read, or the source changed), as the seal reported it; taken once.
  std::optional<SessionError> take_failure();

 private:
  // Buffers: the frames read ahead, and two in hand.
  static constexpr std::size_t kInHand = 2;

  // Gives back the frames handed out before i - 1.
  void keep_from(std::uint64_t i);
  void start(std::uint64_t from);
  // Hands the next blocks to the read-ahead while it has free buffers.
  void top_up();

  const BlockSealContext& ctx_;
  std::optional<SessionError> failure_;
  std::unique_ptr<transfer::OrderedBlockPipeline> ahead_;
  std::deque<transfer::PipelineSlot*> handed_;  // handed out, in block order, the last next_out_ - 1
  std::uint64_t next_in_ = 0;   // the next block handed to the read-ahead
  std::uint64_t next_out_ = 0;  // the next block it gives back
};

}  // namespace qv::sessions
