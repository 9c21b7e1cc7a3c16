/*
 * Finds headers by name and wraps a string as a streamed body that can start over.
 */
#include "core/platform/http/http_client.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace qv::platform {

std::optional<std::string_view> find_http_header(std::span<const HttpHeader> headers, std::string_view name) {
  // Folds only A to Z, so the result does not depend on the locale.
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& h : headers) {
    if (h.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) same = lower(h.name[i]) == lower(name[i]);
    if (same) return std::string_view(h.value);
  }
  return std::nullopt;
}

HttpBodyStream body_stream_of(std::string bytes) {
  struct Held {
    std::string bytes;
    std::size_t at = 0;
  };
  // Shared, because std::function copies its target: read, rewind and all copies of the stream use
  // one position.
  auto held = std::make_shared<Held>(Held{std::move(bytes), 0});
  HttpBodyStream out;
  out.length = held->bytes.size();
  out.read = [held](std::span<char> into) -> std::optional<std::size_t> {
    // Once everything is read this is 0.
    const std::size_t n = std::min(into.size(), held->bytes.size() - held->at);
    std::memcpy(into.data(), held->bytes.data() + held->at, n);
    held->at += n;
    return n;
  };
  out.rewind = [held] {
    held->at = 0;
    return true;
  };
  return out;
}

}  // namespace qv::platform
