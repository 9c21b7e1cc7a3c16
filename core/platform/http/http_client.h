// The core's HTTPS client: one request in, the whole reply out, as one
// blocking call. The account server API and the TURN credential requests go
// through it.
//
// A client reuses its connections across calls (HTTP/2 where the server offers
// it through TLS ALPN, HTTP/1.1 otherwise), never follows a redirect (a 3xx
// reply is handed back like any other), and reads a reply body only up to the
// request's cap.
//
// Threading: send() may be called from any number of threads at once. It
// blocks for up to the client's total time limit, so call it from a plain
// thread, the blocking pool, or inside qv::run_blocking.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

// 4 MiB: the cap on every reply of the account server.
inline constexpr std::size_t kDefaultReplyBodyCap = 4'194'304;

struct HttpHeader {
  std::string name;
  std::string value;  // without the white space around it; bytes as received
};

// The value of the first of `headers` named `name` (ASCII letter case ignored).
std::optional<std::string_view> find_http_header(std::span<const HttpHeader> headers, std::string_view name);

// A request body made while it is sent, so it never lies in memory whole:
// exactly `length` bytes, which `read` writes into the buffer it is handed,
// answering how many it wrote (at least one while bytes remain) or nothing
// to abort the request.
struct HttpBodyStream {
  std::uint64_t length = 0;
  std::function<std::optional<std::size_t>(std::span<char> into)> read;
  // Starts the body over from its first byte, for a client that must send
  // it again (a reused connection found closed); empty or false: it cannot.
  std::function<bool()> rewind;
};

// `bytes` as a stream (which can start over).
HttpBodyStream body_stream_of(std::string bytes);

struct HttpRequest {
  std::string method = "GET";  // "GET", "POST", "PUT", "DELETE"
  std::string url;             // absolute http:// or https:// URL
  std::vector<HttpHeader> headers;
  // Sent as it is; the caller adds the matching Content-Type header.
  std::optional<std::string> body;
  // In place of `body`; pulled on the calling thread as the request goes out.
  std::optional<HttpBodyStream> body_stream;
  // The reply body may be at most this long, declared or read.
  std::size_t body_cap = kDefaultReplyBodyCap;
  // The whole exchange of this request, in place of the client's total time
  // limit when set (a bulk upload sized to its bytes, a long completion).
  std::optional<std::chrono::milliseconds> time_limit;
};

struct HttpResponse {
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;  // of the final reply, in the order received
  std::string body;

  // The value of the first header named `name` (ASCII letter case ignored).
  std::optional<std::string_view> header(std::string_view name) const { return find_http_header(headers, name); }
  // True for a status from 200 to 299.
  bool is_success() const { return status >= 200 && status <= 299; }
};

enum class HttpFailureKind : std::uint8_t {
  Request,       // no reply head arrived: bad request, connect, TLS, time limit, broken connection
  Body,          // the reply head arrived, then the body broke off (or the time limit passed)
  BodyTooLarge,  // the body is longer than the cap: declared (refused before reading) or while reading
};

struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::Request;
  // Request and Body: the library's description, then " (timeout)" or
  // " (connect)" when that was the cause, then " at {scheme}://{host}[:{port}]"
  // (the port only when it is not the scheme's default; never path or query).
  // BodyTooLarge: "response body exceeds the {cap} byte cap".
  std::string text;

  friend bool operator==(const HttpFailure&, const HttpFailure&) = default;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // Sends `request` and reads the whole reply. Any status, 1xx to 5xx, is a
  // reply; only a failure to get one (or its body) is an HttpFailure.
  virtual std::expected<HttpResponse, HttpFailure> send(const HttpRequest& request) const = 0;
};

}  // namespace qv::platform
