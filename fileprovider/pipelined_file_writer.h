// Writes a stream of chunks to a descriptor at consecutive offsets on a
// thread of its own, so the socket read of the next chunk runs while this one
// goes into the file: a FETCH into a copy then moves at the pace of the
// slower of the two, not of both in turn.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "desktop/clipboard/fpipc/chunk_pipeline.h"
#include "fileprovider/fp_proto.h"

namespace qv::fileprovider {

class PipelinedFileWriter {
 public:
  // Called on the writer's thread once [at, at + n) is in the file, in order.
  using Landed = std::function<void(std::uint64_t at, std::size_t n)>;
  // `fd` stays the caller's and must outlive the writer; the first chunk
  // goes to `start`. At most `slots` chunks wait at once.
  PipelinedFileWriter(int fd, std::uint64_t start, Landed landed, std::size_t slots = 4);
  PipelinedFileWriter(const PipelinedFileWriter&) = delete;
  PipelinedFileWriter& operator=(const PipelinedFileWriter&) = delete;

  // The next free slot's memory for `n` bytes, waiting while all are taken:
  // a chunk read straight into it is taken by put() without a copy. Fails as
  // put() does.
  FpClientResult<char*> room(std::size_t n);
  // Takes `chunk` into the next free slot (copied, unless it lies in the
  // memory room() gave), waiting while all are taken. Fails with
  // Kind::consumer once a write has failed; the chunk is then not taken.
  FpClientResult<void> put(std::string_view chunk);
  // Waits until every chunk taken is in the file (or a write failed) and
  // stops the thread; gives the first write failure. Idempotent.
  FpClientResult<void> finish();

 private:
  std::expected<void, std::string> write_next(std::string_view chunk);

  int fd_;
  Landed landed_;
  std::uint64_t next_at_;  // the offset of the next chunk; the pipeline's thread alone moves it
  desktop::fpipc::ChunkPipeline pipeline_;  // last: its thread uses the rest, and ends first
};

}  // namespace qv::fileprovider
