#include "desktop/clipboard/fpipc/chunk_pipeline.h"

#include <utility>

namespace qv::desktop::fpipc {

ChunkPipeline::ChunkPipeline(Drain drain, std::size_t slots)
    : drain_(std::move(drain)), slots_(slots == 0 ? 1 : slots), thread_([this] { run(); }) {}

ChunkPipeline::~ChunkPipeline() { (void)finish(); }

// The next free slot stays where it is while the thread empties others: it
// moves `head_` on by one as it lowers `queued_` by one.
std::expected<char*, std::string> ChunkPipeline::room(std::size_t n) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return error_ || queued_ < slots_.size(); });
  if (error_) return std::unexpected(*error_);
  std::string& slot = slots_[(head_ + queued_) % slots_.size()];
  slot.resize(n);
  return slot.data();
}

std::expected<void, std::string> ChunkPipeline::put(std::string_view chunk) {
  if (chunk.empty()) return {};
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return error_ || queued_ < slots_.size(); });
  if (error_) return std::unexpected(*error_);
  std::string& slot = slots_[(head_ + queued_) % slots_.size()];
  if (chunk.data() == slot.data() && chunk.size() <= slot.size()) {
    slot.resize(chunk.size());
  } else {
    slot.assign(chunk);
  }
  ++queued_;
  cv_.notify_all();
  return {};
}

std::expected<void, std::string> ChunkPipeline::finish() {
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard lk(mu_);
  if (error_) return std::unexpected(*error_);
  return {};
}

void ChunkPipeline::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return queued_ > 0 || closing_; });
    if (queued_ == 0 || error_) return;
    // The slot at `head_` stays ours while the lock is down: room() and put()
    // touch only free slots.
    const std::string& chunk = slots_[head_];
    lk.unlock();
    auto drained = drain_(chunk);
    lk.lock();
    if (!drained) {
      error_ = std::move(drained.error());
      cv_.notify_all();
      return;
    }
    head_ = (head_ + 1) % slots_.size();
    --queued_;
    cv_.notify_all();
  }
}

}  // namespace qv::desktop::fpipc
