// A control line relayed through the signalling server: cut into chunks, each
// the payload of one `send` frame, and put back together from the `deliver`
// frames in the order the server hands them on.
//
// Chunk payload: one continuation byte (1 when more chunks of the same line
// follow, 0 on the last), then up to `chunk_bytes` bytes of the line. An empty
// line is the single byte 0. A line longer than the largest one a receiver
// takes is refused by the sender before its first chunk, with the receiver's
// own text.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"

namespace qv::wires {

// The chunk payloads of `line`, or Protocol "signal control message exceeds
// max size: {n} > {max}".
Result<std::vector<crypto::Bytes>> relay_line_chunks(std::string_view line, std::size_t chunk_bytes,
                                                     std::size_t max_line_bytes);

// Reassembles lines from chunk payloads. Not thread-safe.
class RelayLineAssembler {
 public:
  explicit RelayLineAssembler(std::size_t max_line_bytes) : max_(max_line_bytes) {}

  // Takes one chunk payload. nullopt while the line goes on (an empty payload
  // is skipped); the whole line (valid UTF-8) after its last chunk. Fails
  // with Protocol "signal control message exceeds max size: {n} > {max}" or
  // "signal deliver not utf-8: {}", the partial line then cleared.
  Result<std::optional<std::string>> feed(crypto::ByteView payload);
  void clear() { partial_.clear(); }
  std::size_t pending_bytes() const { return partial_.size(); }

 private:
  std::size_t max_;
  std::string partial_;
};

}  // namespace qv::wires
