/*
 * Parses the text of an HTTP request head into a LanRequest and builds the heads and JSON error
 * bodies of replies. parse_request_head takes the method and target from the first line, hands the
 * target to parse_request_target for the path and query, then reads the connection and
 * content-length headers from the remaining lines. Nothing here does I/O or keeps state between
 * calls.
 */
#include "core/transports/lan/lan_request.h"

#include <fmt/format.h>

#include "core/domain/crypto/percent_encoding.h"
#include "core/domain/utf8.h"
#include "core/transports/lan/data_plane_bounds.h"

namespace qv::lan {
namespace {

bool lr_is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view lr_trim(std::string_view s) {
  while (!s.empty() && lr_is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && lr_is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool lr_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values, so each char is converted to unsigned first.
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

// The next whitespace-separated word of `line` from `pos`.
std::string_view lr_word(std::string_view line, std::size_t& pos) {
  while (pos < line.size() && lr_is_space(line[pos])) ++pos;
  const std::size_t start = pos;
  while (pos < line.size() && !lr_is_space(line[pos])) ++pos;
  // An empty result means no word was left, and pos stops just after the word so that calls can be
  // chained: "GET /x HTTP/1.1" gives "GET" with pos 3, then "/x" with pos 6.
  return line.substr(start, pos - start);
}

}  // namespace

std::string error_body(std::string_view code) { return fmt::format("{{\"error\":\"{}\"}}", code); }

LanResponse error_response(std::uint16_t status, std::string_view code) {
  auto text = error_body(code);
  return {crypto::Bytes(text.begin(), text.end()), status};
}

// Malformed, empty and overflowing text all give 0, which a caller cannot tell from a real zero.
std::uint64_t parse_lenient_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. At 1844674407370955161 a next digit of 5 still fits
    // and yields UINT64_MAX, while a 6 lowers the limit to 1844674407370955160 and the result is
    // 0.
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

void parse_request_target(std::string_view target, LanRequest& into) {
  const auto q = target.find('?');
  into.path = std::string(target.substr(0, q));
  into.query.clear();
  if (q == std::string_view::npos) return;
  std::string_view rest = target.substr(q + 1);
  for (;;) {
    const auto amp = rest.find('&');
    std::string_view seg = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (seg.empty()) {
      // An empty segment without a following '&' is the end of the query; one with it, as in
      // "a=1&&b=2", is skipped.
      if (amp == std::string_view::npos) break;
      continue;
    }
    const auto eq = seg.find('=');
    std::string key(seg.substr(0, eq));
    // Values are decoded after splitting, so an encoded "%26" cannot start a new parameter. Keys
    // stay as sent, "a=b=c" gives "b=c", and a repeated key keeps its last value.
    std::string value = eq == std::string_view::npos ? std::string{} : crypto::percent_decode_lossy(seg.substr(eq + 1));
    into.query[std::move(key)] = std::move(value);
  }
}

std::expected<LanRequest, HeadError> parse_request_head(std::string_view head) {
  if (!is_valid_utf8(head)) return std::unexpected(HeadError{"utf8"});
  LanRequest req;
  std::size_t at = 0;
  bool first = true;
  // The bound includes head.size() so that an empty head still yields one empty line and fails
  // with "no method"; the last line sets at to size + 1, which ends the loop.
  while (at <= head.size()) {
    auto end = head.find("\r\n", at);
    std::string_view line = head.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? head.size() + 1 : end + 2;
    if (first) {
      first = false;
      std::size_t pos = 0;
      auto method = lr_word(line, pos);
      if (method.empty()) return std::unexpected(HeadError{"no method"});
      auto target = lr_word(line, pos);
      if (target.empty()) return std::unexpected(HeadError{"no target"});
      req.method = std::string(method);
      parse_request_target(target, req);
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    auto name = lr_trim(line.substr(0, colon));
    auto value = lr_trim(line.substr(colon + 1));
    if (lr_iequals(name, "connection")) {
      if (lr_iequals(value, "close")) req.keep_alive = false;
    } else if (lr_iequals(name, "content-length")) {
      // A repeated header replaces the earlier value, so "9" followed by "1x" leaves 0.
      req.content_length = parse_lenient_u64(value);
    }
  }
  return req;
}

std::string query_param(const LanRequest& req, std::string_view key) {
  auto it = req.query.find(std::string(key));
  return it == req.query.end() ? std::string{} : it->second;
}

bool is_upload_stream_request(const LanRequest& req) {
  // 14 is the length of "/upload-stream"; with the size fixed, a longer path or a trailing slash
  // does not match.
  return req.method == "POST" && req.path.size() == kApiBase.size() + 14 && req.path.starts_with(kApiBase) &&
         std::string_view(req.path).substr(kApiBase.size()) == "/upload-stream";
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// body_length must be the exact byte count of the body sent after this head, since the reader
// finds the end of the reply by it.
std::string response_head(std::uint16_t status, std::size_t body_length) {
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Length: {}\r\nContent-Type: application/json\r\nConnection: keep-alive\r\n\r\n",
      status, reason_phrase(status), body_length);
}

}  // namespace qv::lan
