/*
 * Hands chunks to a pipeline whose thread writes them one after another with pwrite. A write error
 * surfaces in a later room(), put() or finish() as a consumer failure, because the write runs
 * after the put() that took its chunk.
 */
#include "fileprovider/pipelined_file_writer.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "core/platform/posix/errno_text.h"

namespace qv::fileprovider {
namespace {

FpClientError write_failure(std::string text) { return {FpClientError::Kind::consumer, std::move(text)}; }

}  // namespace

PipelinedFileWriter::PipelinedFileWriter(int fd, std::uint64_t start, Landed landed, std::size_t slots)
    : fd_(fd),
      landed_(std::move(landed)),
      next_at_(start),
      pipeline_([this](std::string_view chunk) { return write_next(chunk); }, slots) {}

FpClientResult<char*> PipelinedFileWriter::room(std::size_t n) {
  auto r = pipeline_.room(n);
  if (!r) return std::unexpected(write_failure(r.error()));
  return *r;
}

FpClientResult<void> PipelinedFileWriter::put(std::string_view chunk) {
  auto r = pipeline_.put(chunk);
  if (!r) return std::unexpected(write_failure(r.error()));
  return {};
}

FpClientResult<void> PipelinedFileWriter::finish() {
  auto r = pipeline_.finish();
  if (!r) return std::unexpected(write_failure(r.error()));
  return {};
}

std::expected<void, std::string> PipelinedFileWriter::write_next(std::string_view chunk) {
  const std::uint64_t at = next_at_;
  std::size_t done = 0;
  while (done < chunk.size()) {
    const ssize_t n = ::pwrite(fd_, chunk.data() + done, chunk.size() - done, static_cast<off_t>(at + done));
    // An interrupted call wrote nothing, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 sets no errno, so EIO is reported and the loop cannot spin.
    if (n <= 0) return std::unexpected(fmt::format("cache write: {}", platform::errno_text(n < 0 ? errno : EIO)));
    done += static_cast<std::size_t>(n);
  }
  // Reached only when the whole chunk is written; a failure part-way reports nothing.
  landed_(at, chunk.size());
  next_at_ = at + chunk.size();
  return {};
}

}  // namespace qv::fileprovider
