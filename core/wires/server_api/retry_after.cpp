/*
 * Reads a Retry-After value digit by digit once its text is checked and trimmed, and caps the
 * result.
 */
#include "core/wires/server_api/retry_after.h"

#include <algorithm>

#include "core/wires/server_api/header_text_internal.h"

namespace qv::wires {

std::optional<std::uint32_t> parse_retry_after(std::optional<std::string_view> value) {
  if (!value || !detail::is_visible_header_text(*value)) return std::nullopt;
  std::string_view v = detail::trim_header_space(*value);
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so `n` is below 2^32 before the next multiplication and cannot
    // wrap, however long the text.
    if (n > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, kRetryAfterMaxSecs));
}

}  // namespace qv::wires
