// Writes a stream of chunks to a descriptor at consecutive offsets on a
// thread of its own, so the socket read of the next chunk runs while this one
// goes into the file: a FETCH into a copy then moves at the pace of the
// slower of the two, not of both in turn.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fileprovider/fp_proto.h"

namespace qv::fileprovider {

class PipelinedFileWriter {
 public:
  // Called on the writer's thread once [at, at + n) is in the file, in order.
  using Landed = std::function<void(std::uint64_t at, std::size_t n)>;
  // `fd` stays the caller's and must outlive the writer; the first chunk
  // goes to `start`. At most `slots` chunks wait at once.
  PipelinedFileWriter(int fd, std::uint64_t start, Landed landed, std::size_t slots = 4);
  ~PipelinedFileWriter();  // finish()
  PipelinedFileWriter(const PipelinedFileWriter&) = delete;
  PipelinedFileWriter& operator=(const PipelinedFileWriter&) = delete;

  // Copies `chunk` into a free slot, waiting while all are taken. Fails with
  // Kind::consumer once a write has failed; the chunk is then not taken.
  FpClientResult<void> put(std::string_view chunk);
  // Waits until every chunk taken is in the file (or a write failed) and
  // stops the thread; gives the first write failure. Idempotent.
  FpClientResult<void> finish();

 private:
  void run();

  int fd_;
  Landed landed_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> slots_;  // a ring: `queued_` full slots from `head_`
  std::size_t head_ = 0;
  std::size_t queued_ = 0;
  std::uint64_t next_at_;  // the offset of the slot at `head_`
  bool closing_ = false;
  std::optional<FpClientError> error_;
  std::thread thread_;
};

}  // namespace qv::fileprovider
