// The LAN data plane's sizes and time bounds in one place. The time bounds are
// a struct handed to the server at start, so a test can shrink them to
// milliseconds; the clock the retained store and the sweeper read comes with
// them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/domain/lan_ports.h"

namespace qv::lan {

using std::chrono::milliseconds;

inline constexpr std::string_view kApiBase = "/api/localsend/v2";

// Request heads above this many bytes without their terminator end the
// connection; ordinary bodies above kMaxBodyBytes too (the stream route has no cap).
inline constexpr std::size_t kMaxHeadBytes = 65'536;
inline constexpr std::uint64_t kMaxBodyBytes = 67'108'864;
inline constexpr std::size_t kReadChunk = 4'096;
inline constexpr std::size_t kWriteChunk = 262'144;
inline constexpr std::size_t kStreamReadPiece = 262'144;
// Files are refused above this block size.
inline constexpr std::uint32_t kMaxBlockSize = 4'194'304;

// The retained store of parked partial files.
inline constexpr std::size_t kRetainedMax = 32;
inline constexpr std::uint64_t kRetainedMaxAgeMs = 3'600'000;
// Scratch folders of dead processes older than this are reclaimed.
inline constexpr std::uint64_t kScratchReclaimAgeSecs = 3'600;

// Connections that have not yet proved a session, served at once in all and
// per non-loopback peer address (a loopback peer carries every relayed lane,
// so it is bounded only by the total); connections that proved one are
// bounded by kMaxConnections of their own and never closed to make room.
inline constexpr std::size_t kMaxConnections = 64;
inline constexpr std::size_t kMaxConnectionsPerPeer = 8;
// Connections over those caps that are still answered "busy" at once (TLS,
// their request head, a 503); any more are closed at accept without a byte.
inline constexpr std::size_t kMaxBusyReplies = 16;

// Ordinary bodies (every route but the stream) held in memory at once, over
// all connections; a request whose declared length does not fit is answered
// "busy" before its body is read.
inline constexpr std::uint64_t kBodyBudgetBytes = 134'217'728;
// Ordinary bodies up to this size are read before their route is looked at;
// a larger one is refused on its head alone when its route, session or token
// would refuse it anyway.
inline constexpr std::uint64_t kSmallBodyBytes = 65'536;
// The slowest body a whole-body deadline allows for beyond `body_whole`.
inline constexpr std::uint64_t kMinBodyBytesPerSec = 65'536;

inline constexpr int kDataBacklog = 128;
inline constexpr int kV6Backlog = 1024;

// Each bound is a deadline for a step as a whole, so a peer that sends a byte
// now and then cannot stretch a step for ever.
struct DataPlaneBounds {
  milliseconds tls_handshake{10'000};
  // The first request's whole head, from the end of the handshake.
  milliseconds first_head{10'000};
  // A later request's first byte, from the previous reply.
  milliseconds idle_head{300'000};
  // A later request's whole head, from its first byte.
  milliseconds mid_head{60'000};
  // An ordinary body: no byte for this long ends it, and the whole of it must
  // arrive within `body_whole` plus its length at kMinBodyBytesPerSec.
  milliseconds body_read{60'000};
  milliseconds body_whole{60'000};
  // A connection answered "busy": its handshake, head, reply and close.
  milliseconds busy_reply{10'000};
  milliseconds write_chunk{60'000};
  milliseconds flush{60'000};
  milliseconds shutdown{60'000};
  milliseconds stream_piece{60'000};
  milliseconds sweep_interval{60'000};
  // The re-bind back-off unit: 0, 1, 2, 4, 8, 8, ... units.
  milliseconds rebind_unit{1'000};
  std::uint64_t body_budget = kBodyBudgetBytes;
};

// When an ordinary body of `length` bytes whose read starts at `start_ms`
// must have arrived whole.
constexpr std::uint64_t body_deadline_ms(std::uint64_t start_ms, std::uint64_t length, milliseconds whole) {
  const std::uint64_t need = length / kMinBodyBytesPerSec * 1'000 + length % kMinBodyBytesPerSec * 1'000 / kMinBodyBytesPerSec;
  return start_ms + static_cast<std::uint64_t>(whole.count()) + need;
}

// The delay before a re-bind after `failures` consecutive failed re-binds.
constexpr milliseconds rebind_delay(std::uint32_t failures, milliseconds unit) {
  if (failures == 0) return milliseconds{0};
  const std::uint32_t exp = failures - 1 < 3 ? failures - 1 : 3;
  return unit * (1u << exp);
}

}  // namespace qv::lan
