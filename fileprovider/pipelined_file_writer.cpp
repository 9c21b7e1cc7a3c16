#include "fileprovider/pipelined_file_writer.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "core/platform/posix/errno_text.h"

namespace qv::fileprovider {

PipelinedFileWriter::PipelinedFileWriter(int fd, std::uint64_t start, Landed landed, std::size_t slots)
    : fd_(fd), landed_(std::move(landed)), slots_(slots == 0 ? 1 : slots), next_at_(start), thread_([this] { run(); }) {}

PipelinedFileWriter::~PipelinedFileWriter() { (void)finish(); }

FpClientResult<void> PipelinedFileWriter::put(std::string_view chunk) {
  if (chunk.empty()) return {};
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return error_ || queued_ < slots_.size(); });
  if (error_) return std::unexpected(*error_);
  slots_[(head_ + queued_) % slots_.size()].assign(chunk);
  ++queued_;
  cv_.notify_all();
  return {};
}

FpClientResult<void> PipelinedFileWriter::finish() {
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

void PipelinedFileWriter::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return queued_ > 0 || closing_; });
    if (queued_ == 0 || error_) return;
    // The slot at `head_` stays ours while the lock is down: put() fills only free slots.
    const std::string& chunk = slots_[head_];
    const std::uint64_t at = next_at_;
    lk.unlock();
    std::size_t done = 0;
    int failed = 0;
    while (done < chunk.size()) {
      const ssize_t n = ::pwrite(fd_, chunk.data() + done, chunk.size() - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed = n < 0 ? errno : EIO;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (failed == 0) landed_(at, chunk.size());
    lk.lock();
    if (failed != 0) {
      error_ = FpClientError{FpClientError::Kind::consumer, fmt::format("cache write: {}", platform::errno_text(failed))};
      cv_.notify_all();
      return;
    }
    next_at_ = at + chunk.size();
    head_ = (head_ + 1) % slots_.size();
    --queued_;
    cv_.notify_all();
  }
}

}  // namespace qv::fileprovider
