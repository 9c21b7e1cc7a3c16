/*
 * Hands out sealed frames in block order from a pipeline that works ahead, and keeps the latest
 * ones so they can be handed out again. Slots go round: top_up() submits free ones, frame() awaits
 * the next finished one and holds it, and keep_from() releases it later. A request that is neither
 * held nor next in line restarts the pipeline.
 */
#include "core/services/sessions/sender/frame_read_ahead.h"

#include <string>
#include <utility>

namespace qv::sessions {

boost::asio::awaitable<FrameReadAhead::Out> FrameReadAhead::frame(std::uint64_t i) {
  if (!handed_.empty() && i >= handed_.front()->index && i < next_out_) {
    keep_from(i);
    co_return Out{std::span<const std::uint8_t>(handed_[i - handed_.front()->index]->view())};
  }
  if (ahead_ && i != next_out_) stop();
  if (!ahead_) start(i);
  keep_from(i);
  // Block i must be submitted before next() is awaited, and the slots just released are what it
  // may need.
  top_up();
  transfer::PipelineSlot* slot = co_await ahead_->next();
  ++next_out_;
  if (!slot->parallel) {
    const std::string text = slot->parallel.error().text;
    failure_ = session_error_from_core(slot->parallel.error());
    ahead_->release(slot);
    co_return ports::data_fail(ports::DataPlaneError::transport(text));
  }
  handed_.push_back(slot);
  top_up();
  co_return Out{std::span<const std::uint8_t>(slot->view())};
}

std::optional<SessionError> FrameReadAhead::take_failure() { return std::exchange(failure_, std::nullopt); }

void FrameReadAhead::give_back_handed() {
  if (!ahead_) return;
  for (transfer::PipelineSlot* slot : handed_) ahead_->release(slot);
  handed_.clear();
}

void FrameReadAhead::stop() {
  handed_.clear();
  ahead_.reset();
}

// For i = 3 this releases blocks 0 and 1 and keeps 2. Adding 1 to the index, not taking 1 from i,
// keeps i = 0 from wrapping.
void FrameReadAhead::keep_from(std::uint64_t i) {
  while (!handed_.empty() && handed_.front()->index + 1 < i) {
    ahead_->release(handed_.front());
    handed_.pop_front();
  }
}

void FrameReadAhead::start(std::uint64_t from) {
  transfer::PipelineSteps steps;
  const BlockSealContext* ctx = &ctx_;
  steps.parallel = [ctx](transfer::PipelineSlot& slot) -> Status {
    auto n = seal_next_block_into(*ctx, slot.index, slot.bytes);
    if (!n) return std::unexpected(session_error_into_core(n.error()));
    slot.length = *n;
    return {};
  };
  ahead_ = std::make_unique<transfer::OrderedBlockPipeline>(
      frame_read_ahead_options(ctx_.meta->block_size, kFrameReadAhead - 1 + kInHand), std::move(steps));
  next_in_ = from;
  next_out_ = from;
}

void FrameReadAhead::top_up() {
  while (next_in_ < ctx_.block_count) {
    transfer::PipelineSlot* slot = ahead_->try_acquire();
    if (!slot) return;
    slot->index = next_in_++;
    slot->length = 0;
    ahead_->submit(slot);
  }
}

}  // namespace qv::sessions
