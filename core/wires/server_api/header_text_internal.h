// What the reply-header readers accept as header text.
#pragma once

#include <string_view>

namespace qv::wires::detail {

// Only visible ASCII (space to "~") and tabs: the form of a header value
// that can be read as text at all.
constexpr bool is_visible_header_text(std::string_view v) {
  for (unsigned char c : v) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

constexpr bool is_header_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

constexpr std::string_view trim_header_space(std::string_view v) {
  while (!v.empty() && is_header_space(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_header_space(v.back())) v.remove_suffix(1);
  return v;
}

}  // namespace qv::wires::detail
