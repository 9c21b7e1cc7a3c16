// The messages of the "quorvane-data" channel. One message is one frame: a
// kind byte, then the body (no length field; the message boundary ends it).
//
//   upload / stream-begin body (UploadEnvelope):
//     0   16  file id
//     16   8  offset, big-endian
//     24   2  token length N, big-endian
//     26   N  upload token, UTF-8
//     26+N    payload (empty for stream-begin)
//   status body: 1 byte (1 accepted, anything else refused), then the reason
//   prepare / prepare answer body: JSON
//   prepare-part body: 1 byte (1 while more parts follow, 0 on the last),
//     then the next piece of a prepare body too long for one message
//
// Answers carry no request id: the receiver answers each request in order,
// one at a time, so a sender keeps one request outstanding.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qv::transports::webrtc {

enum class DcKind : std::uint8_t {
  Prepare = 1,        // sender: PrepareUploadBody JSON; one prepare answer
  PrepareAnswer = 2,  // receiver: PrepareResp JSON
  Upload = 3,         // sender: envelope with one sealed block frame; one status
  Status = 4,         // receiver
  StreamBegin = 5,    // sender: envelope with no payload; one status
  StreamData = 6,     // sender: the next slice of the stream's frames; no answer
  StreamEnd = 7,      // sender: empty; one status
  Probe = 8,          // sender: empty; no answer
  // sender: a piece of a prepare body too long for one message; the last
  // piece is answered as its prepare is (one prepare answer), the others by
  // nothing. A receiver that does not know it drops every piece unanswered.
  PreparePart = 9,
};

// The largest message either side sends, and the largest stream slice.
inline constexpr std::size_t kDcMessageLimit = 65'535;
inline constexpr std::size_t kDcStreamSlice = 61'440;
// A prepare body sent in pieces: the largest whole body either side takes
// (the LAN data plane's bound on a request body), and one piece's share.
inline constexpr std::size_t kDcPrepareLimit = 67'108'864;
inline constexpr std::size_t kDcPreparePiece = kDcMessageLimit - 2;
// The envelope's fixed part before the token.
inline constexpr std::size_t kDcEnvelopeHead = 26;

}  // namespace qv::transports::webrtc
