// The HttpClient over libcurl (OpenSSL, nghttp2). Most code takes the shared
// client from http_client_pool.h; building one directly is for callers with
// settings of their own (tests, the test server's control calls).
//
// Each call runs on a curl handle taken from the client's own pool of idle
// handles, and each handle keeps its connections, so consecutive requests
// reuse them; concurrent requests use connections of their own (libcurl does
// not share one connection between threads). Idle HTTP/2 connections get no
// keep-alive pings: one the server has dropped meanwhile is noticed and
// replaced when it is next used.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "core/domain/error.h"
#include "core/platform/http/http_client.h"

namespace qv::platform {

struct HttpClientSettings {
  // The whole request: connect, send, reply head and body.
  std::chrono::milliseconds total_timeout{30'000};
  std::chrono::milliseconds connect_timeout{10'000};
  // Offer HTTP/2 through TLS ALPN (HTTP/1.1 stays available); false: HTTP/1.1 only.
  bool http2 = true;
  // Certificates (PEM) trusted besides the system's CA folder, read once, at
  // build time. Production leaves it empty and trusts the system store.
  std::optional<std::filesystem::path> extra_ca_file;
};

// A new client. Fails with Internal, "what: why", when libcurl cannot be set
// up, or when the extra CA file cannot be read or holds no PEM certificate
// ("extra CA file {path}: No such file or directory").
Result<std::shared_ptr<HttpClient>> build_curl_http_client(const HttpClientSettings& settings);

}  // namespace qv::platform
