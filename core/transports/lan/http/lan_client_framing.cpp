/*
 * Speaks HTTP/1.1 from the client's side over a raw stream: a request goes out as a head and a
 * body, is flushed, and one reply is read back from the same connection. A body in memory and a
 * body pulled chunk by chunk share the head builder, the bounded writer and the reply reader; the
 * streamed path also reports whether a failure may be retried. Nothing is kept between calls, so a
 * connection must carry one exchange at a time.
 */
#include "core/transports/lan/http/lan_client_framing.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "core/domain/utf8.h"
#include "core/platform/runtime/timeout.h"
#include "core/transports/lan/lan_request.h"

namespace qv::lan {

namespace asio = boost::asio;
using ports::DataPlaneError;
using ports::IoErrorKind;

namespace {

// A read of at most `into.size()` bytes within `stall`; TimedOut `stalled`.
asio::awaitable<ports::IoResult<std::size_t>> read_some_within(ports::RawStream& s, std::span<std::uint8_t> into,
                                                               std::chrono::milliseconds stall,
                                                               std::string_view stalled) {
  // The outer result is empty when the time ran out, the inner one is the read's own outcome. The
  // bound covers this one read, so a reply arriving in many pieces may take longer than `stall` in
  // all.
  auto r = co_await with_timeout(stall, s.read_some(into));
  if (!r) co_return ports::io_fail(IoErrorKind::TimedOut, std::string(stalled));
  co_return std::move(*r);
}

asio::awaitable<ports::IoStatus> flush_within(ports::RawStream& s, std::chrono::milliseconds stall) {
  auto r = co_await with_timeout(stall, s.flush());
  if (!r) co_return ports::io_fail(IoErrorKind::TimedOut, "flush stalled");
  co_return std::move(*r);
}

// Only the text survives here, not the error's kind, so a caller that decides by kind must look at
// it before converting.
DataPlaneError step_failed(std::string_view step, const ports::IoError& e) {
  return DataPlaneError::transport(fmt::format("{}: {}", step, e.text));
}

std::string_view trim_http_space(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// An unsigned decimal with an optional leading "+".
template <class T>
std::optional<T> read_http_decimal(std::string_view s) {
  // from_chars takes no plus sign, so one is removed by hand: "+200" gives 200, while "++200" is
  // refused.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v{};
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be digits that fit T. For a 16-bit T, "200x" stops early and "70000" is
  // out of range, and both give nothing.
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many characters of `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::span<const std::uint8_t> text_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Sends the bytes in pieces of at most kWriteChunk, each with a fresh `stall`, so a large body is
// bounded by progress and not by its total time. For example, 600,000 bytes go as 262,144, 262,144
// and 75,712. An empty span writes nothing and succeeds.
asio::awaitable<ports::IoStatus> write_all_stalled(ports::RawStream& s, std::span<const std::uint8_t> bytes,
                                                   std::chrono::milliseconds stall) {
  while (!bytes.empty()) {
    auto piece = bytes.first(std::min(bytes.size(), kWriteChunk));
    auto r = co_await with_timeout(stall, ports::write_all(s, piece));
    // Part of the piece may already be on the stream when the time runs out.
    if (!r) co_return ports::io_fail(IoErrorKind::TimedOut, "data write stalled");
    if (!*r) co_return std::unexpected(std::move(r->error()));
    bytes = bytes.subspan(piece.size());
  }
  co_return ports::IoStatus{};
}

// The length is written even when it is 0, as it alone tells the receiver where the body ends.
// Method and path go in as given, so they must already be fit for a request line.
std::string lan_request_head(std::string_view method, std::string_view path, std::uint64_t content_length) {
  return fmt::format(
      "{} {} HTTP/1.1\r\nHost: data\r\nContent-Length: {}\r\nConnection: keep-alive\r\n"
      "Content-Type: application/octet-stream\r\n\r\n",
      method, path, content_length);
}

// Expects the head without its closing blank line, so the last header line has no line break of
// its own; both searches for one therefore treat npos as the end of the text.
ports::DataResult<LanResponseHead> parse_lan_response_head(std::string_view head) {
  if (!is_valid_utf8(head)) return ports::data_fail(DataPlaneError::transport("non-utf8 response header"));
  const auto first_end = head.find("\r\n");
  const std::string_view status_line = head.substr(0, first_end);
  // The second whitespace-separated word is the status.
  std::string_view rest = status_line;
  auto skip_space = [](std::string_view& v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  };
  auto next_word = [&](std::string_view& v) {
    skip_space(v);
    std::size_t n = 0;
    while (n < v.size() && v[n] != ' ' && v[n] != '\t') ++n;
    const auto w = v.substr(0, n);
    v.remove_prefix(n);
    return w;
  };
  (void)next_word(rest);
  const auto status_word = next_word(rest);
  const auto status = read_http_decimal<std::uint16_t>(status_word);
  // From "HTTP/1.1 200 OK" the first word is skipped unchecked, "200" is read and the reason is
  // ignored.
  if (status_word.empty() || !status) return ports::data_fail(DataPlaneError::transport("bad status line"));
  // The length stays 0 unless a header sets it, so a reply that declares none gets an empty body.
  LanResponseHead out{*status, 0};
  std::string_view lines = first_end == std::string_view::npos ? std::string_view{} : head.substr(first_end + 2);
  while (!lines.empty()) {
    const auto end = lines.find("\r\n");
    const std::string_view line = lines.substr(0, end);
    lines = end == std::string_view::npos ? std::string_view{} : lines.substr(end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!equals_ignoring_ascii_case(trim_http_space(line.substr(0, colon)), "content-length")) continue;
    out.content_length = parse_lenient_u64(trim_http_space(line.substr(colon + 1)));
  }
  return out;
}

asio::awaitable<ports::DataResult<LanReply>> read_lan_response(ports::RawStream& conn, std::chrono::milliseconds stall) {
  std::string buf;
  buf.reserve(1024);
  std::array<std::uint8_t, 4096> piece{};
  std::size_t scanned = 0;  // where the search for the blank line goes on
  std::size_t head_end = std::string::npos;
  for (;;) {
    if (buf.size() >= 4) {
      head_end = buf.find("\r\n\r\n", scanned);
      if (head_end != std::string::npos) break;
      // The blank line may be split between two reads, so the last three bytes are searched again:
      // after 100 bytes the next search starts at 97.
      scanned = buf.size() - 3;
    }
    // Checked after the search, so a head completed by the latest read is accepted even if the
    // buffer has passed the cap. The buffer can exceed the cap by at most one piece of 4,096
    // bytes.
    if (buf.size() > kMaxHeadBytes) co_return ports::data_fail(DataPlaneError::transport("response header too large"));
    auto n = co_await read_some_within(conn, piece, stall, "response header stalled");
    if (!n) co_return ports::data_fail(step_failed("read resp", n.error()));
    if (*n == 0) co_return ports::data_fail(DataPlaneError::transport("eof before response header"));
    buf.append(reinterpret_cast<const char*>(piece.data()), *n);
  }
  auto head = parse_lan_response_head(std::string_view(buf).substr(0, head_end));
  if (!head) co_return std::unexpected(std::move(head.error()));
  LanReply reply{head->status, {}};
  // The read that completed the head may have brought the start of the body with it.
  const std::string_view early = std::string_view(buf).substr(head_end + 4);
  reply.body.assign(early.begin(), early.end());
  while (reply.body.size() < head->content_length) {
    auto n = co_await read_some_within(conn, piece, stall, "response body stalled");
    if (!n) co_return ports::data_fail(step_failed("read body", n.error()));
    if (*n == 0) break;  // a short body is what arrived
    reply.body.insert(reply.body.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  // Bytes beyond the declared length are dropped, not kept for a later reply.
  if (reply.body.size() > head->content_length) reply.body.resize(static_cast<std::size_t>(head->content_length));
  co_return reply;
}

// The path is held by the coroutine itself, but `method` and `body` are views that the caller must
// keep alive until the reply is in. A failed write ends the call without looking for an early
// reply, unlike the streamed request.
asio::awaitable<ports::DataResult<LanReply>> write_lan_request_buffered(ports::RawStream& conn,
                                                                       std::string_view method, std::string path,
                                                                       std::span<const std::uint8_t> body,
                                                                       std::chrono::milliseconds stall) {
  const std::string head = lan_request_head(method, path, body.size());
  if (auto w = co_await write_all_stalled(conn, text_bytes(head), stall); !w) {
    co_return ports::data_fail(step_failed("write head", w.error()));
  }
  if (auto w = co_await write_all_stalled(conn, body, stall); !w) {
    co_return ports::data_fail(step_failed("write body", w.error()));
  }
  if (auto f = co_await flush_within(conn, stall); !f) co_return ports::data_fail(step_failed("flush", f.error()));
  co_return co_await read_lan_response(conn, stall);
}

asio::awaitable<std::expected<LanReply, LanStreamFailure>> write_lan_request(ports::RawStream& conn, std::string path,
                                                                            std::uint64_t declared_len,
                                                                            ports::BodySource& body,
                                                                            std::chrono::milliseconds stall) {
  using Out = std::expected<LanReply, LanStreamFailure>;
  auto failed = [](DataPlaneError e, bool retry) -> Out { return std::unexpected(LanStreamFailure{std::move(e), retry}); };
  const std::string head = lan_request_head("POST", path, declared_len);
  if (auto w = co_await write_all_stalled(conn, text_bytes(head), stall); !w) {
    // The body source has not been asked for anything yet, so a retry can start from its first
    // chunk.
    co_return failed(step_failed("write head", w.error()), true);
  }
  std::uint64_t sent = 0;
  std::optional<ports::IoError> write_error;
  for (std::uint64_t index = 0;; ++index) {
    auto chunk = co_await body.next_chunk(index);
    if (!chunk) co_return failed(std::move(chunk.error()), false);
    // Only a missing chunk ends the body; an empty one writes nothing and the index moves on.
    if (!*chunk) break;
    const auto bytes = **chunk;
    // `sent` never exceeds `declared_len`, so the subtraction cannot wrap. With 10 declared and 8
    // sent, a chunk of 3 is refused before any of it is written, as the receiver would take the
    // surplus for the start of another request.
    if (bytes.size() > declared_len - sent) {
      co_return failed(DataPlaneError::transport("streamed body exceeds declared content-length"), false);
    }
    if (auto w = co_await write_all_stalled(conn, bytes, stall); !w) {
      write_error = std::move(w.error());
      break;
    }
    sent += bytes.size();
  }
  if (write_error) {
    // The receiver may have answered before it stopped reading (a refusal).
    auto reply = co_await read_lan_response(conn, stall);
    // An early reply counts as the result even though the body was cut short, so the caller must
    // judge by its status.
    if (reply) co_return std::move(*reply);
    // `sent` counts whole chunks, so a first chunk that broke off partway still allows a retry,
    // unless it timed out. The write's error is reported, not that of the failed read.
    const bool retry = write_error->kind != IoErrorKind::TimedOut && sent == 0;
    co_return failed(step_failed("write frame", *write_error), retry);
  }
  // Caught before waiting for a reply, since the receiver would still be expecting the missing
  // bytes.
  if (sent != declared_len) {
    co_return failed(DataPlaneError::transport(fmt::format("streamed body is {} bytes, declared {}", sent, declared_len)),
                     false);
  }
  // From here `sent` equals `declared_len`, so a failed flush or reply allows a retry only when
  // the declared body was empty.
  if (auto f = co_await flush_within(conn, stall); !f) co_return failed(step_failed("flush", f.error()), sent == 0);
  auto reply = co_await read_lan_response(conn, stall);
  if (!reply) co_return failed(std::move(reply.error()), sent == 0);
  co_return std::move(*reply);
}

}  // namespace qv::lan
