#include "core/platform/http/http_client.h"

namespace qv::platform {

std::optional<std::string_view> find_http_header(std::span<const HttpHeader> headers, std::string_view name) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (const auto& h : headers) {
    if (h.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) same = lower(h.name[i]) == lower(name[i]);
    if (same) return std::string_view(h.value);
  }
  return std::nullopt;
}

}  // namespace qv::platform
