// HTTP/1.1 framing of the LAN data client: one request and its reply over a
// connection the caller owns for the whole step (no other step may use it at
// the same time). Bodies are framed by Content-Length only; every write piece,
// flush and read must make progress within the stall bound, so a silent peer
// ends the request instead of hanging it. No step closes the connection; after
// a failure the caller drops it.
//
// Every failure made here is a DataPlaneError of kind Transport whose text
// names the step ("write head: ...", "read resp: ...").
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/domain/crypto/bytes.h"
#include "core/ports/transports/data_rung.h"
#include "core/ports/transports/raw_stream.h"
#include "core/transports/lan/data_plane_bounds.h"

namespace qv::lan {


struct LanReply {
  std::uint16_t status = 0;
  crypto::Bytes body;
  friend bool operator==(const LanReply&, const LanReply&) = default;
};

// A failed streamed request. `retry` says whether it may be sent again on a
// fresh connection: only when nothing of the body can have reached the
// receiver's handler.
struct LanStreamFailure {
  ports::DataPlaneError error;
  bool retry = false;
};

// Writes `bytes` in pieces of kWriteChunk; each must be accepted within
// `stall`, else TimedOut "data write stalled".
boost::asio::awaitable<ports::IoStatus> write_all_stalled(ports::RawStream& s, std::span<const std::uint8_t> bytes,
                                                          std::chrono::milliseconds stall);

// The request head: "METHOD path HTTP/1.1", then Host: data, Content-Length,
// Connection: keep-alive and Content-Type: application/octet-stream.
std::string lan_request_head(std::string_view method, std::string_view path, std::uint64_t content_length);

// A POST whose body is streamed from `body`, then its reply.
boost::asio::awaitable<std::expected<LanReply, LanStreamFailure>> write_lan_request(
    ports::RawStream& conn, std::string path, std::uint64_t declared_len, ports::BodySource& body,
    std::chrono::milliseconds stall);

// A request whose body is in memory, then its reply.
boost::asio::awaitable<ports::DataResult<LanReply>> write_lan_request_buffered(ports::RawStream& conn,
                                                                              std::string_view method, std::string path,
                                                                              std::span<const std::uint8_t> body,
                                                                              std::chrono::milliseconds stall);

// One reply, its head at most kMaxHeadBytes: "read resp: {}", "eof before response header", "response header
// too large", "non-utf8 response header", "bad status line", "read body: {}".
// A body cut short by the peer's end of stream is returned as it arrived.
boost::asio::awaitable<ports::DataResult<LanReply>> read_lan_response(ports::RawStream& conn,
                                                                     std::chrono::milliseconds stall);

// What a reply head says: its status and its Content-Length (0 without one).
struct LanResponseHead {
  std::uint16_t status = 0;
  std::uint64_t content_length = 0;
};
// Parses a head (the text before its blank line). Fails with the texts of
// read_lan_response.
ports::DataResult<LanResponseHead> parse_lan_response_head(std::string_view head);

}  // namespace qv::lan
