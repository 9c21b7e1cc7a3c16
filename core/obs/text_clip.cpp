#include "core/obs/text_clip.h"

namespace qv {
namespace {
constexpr bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

std::size_t utf8_prefix_bytes(std::string_view text, std::size_t n) {
  if (n == 0) return 0;
  if (text.size() <= n) return text.size();  // never more characters than bytes
  // The first character starts at byte 0; the (n+1)-th starts at the n-th lead
  // byte after it, which is where the cut goes.
  std::size_t starts = 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (!is_continuation(text[i]) && ++starts == n) return i;
  }
  return text.size();
}

std::size_t utf8_char_count(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) count += (i == 0 || !is_continuation(text[i]));
  return count;
}

bool clip_chars_with_ellipsis(std::string& text, std::size_t n) {
  const std::size_t keep = utf8_prefix_bytes(text, n);
  if (keep == text.size()) return false;
  text.resize(keep);
  text.append(kEllipsis);
  return true;
}

void push_truncated_chars(std::string& out, std::string_view text, std::size_t n) {
  out.append(text.substr(0, utf8_prefix_bytes(text, n)));
}

}  // namespace qv
