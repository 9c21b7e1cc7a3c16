// The records the LAN data server's connection code hands to its routes, the
// request head and target parsers (pure, fed with outside bytes), and the
// fixed reply head.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"

namespace qv::lan {

struct LanRequest {
  std::string method;
  std::string path;  // up to the first "?", not decoded
  crypto::Bytes body;
  std::map<std::string, std::string> query;
  std::uint64_t content_length = 0;
  bool keep_alive = true;
  std::string peer_ip;  // as the accepted socket reports it
};

struct LanResponse {
  crypto::Bytes body;
  std::uint16_t status = 200;
};

// {"error":"<code>"}; codes hold only lowercase letters, digits and hyphens.
std::string error_body(std::string_view code);
LanResponse error_response(std::uint16_t status, std::string_view code);

// How a head failed to parse; the connection then closes without a reply.
struct HeadError {
  std::string message;  // "utf8", "no method", "no target"
};

// Parses one request head (the bytes before CR LF CR LF). Pure.
std::expected<LanRequest, HeadError> parse_request_head(std::string_view head);

// Splits a target into path and query, percent-decoding values only.
void parse_request_target(std::string_view target, LanRequest& into);

// An unsigned 64-bit decimal with an optional leading "+"; anything else,
// including overflow, is 0.
std::uint64_t parse_lenient_u64(std::string_view text);

// The decoded value of query parameter `key`; empty when absent.
std::string query_param(const LanRequest& req, std::string_view key);

// POST on base + "/upload-stream", exactly.
bool is_upload_stream_request(const LanRequest& req);

std::string_view reason_phrase(std::uint16_t status);
// "HTTP/1.1 {status} {reason}\r\nContent-Length: {n}\r\nContent-Type:
// application/json\r\nConnection: keep-alive\r\n\r\n"
std::string response_head(std::uint16_t status, std::size_t body_length);

}  // namespace qv::lan
