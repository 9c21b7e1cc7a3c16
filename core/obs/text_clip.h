// Clipping texts by characters (Unicode scalar values), never inside a UTF-8
// sequence. The journals and many log and message texts cut their texts with it;
// callers that want an ellipsis append "…" themselves.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// Appends at most the first `n` characters of `text` to `out`. A character is a
// lead byte with the continuation bytes (10xxxxxx) that follow it; a stray
// continuation byte at the very start counts with the character it trails, so
// malformed input is cut at a byte boundary but never loses valid characters.
void push_truncated_chars(std::string& out, std::string_view text, std::size_t n);

// "…", the ellipsis clipped texts end with.
inline constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// Cuts `text` to its first `n` characters followed by "…" when it has more
// than `n`; returns whether it cut.
bool clip_chars_with_ellipsis(std::string& text, std::size_t n);

// The number of characters of `text`, counted as push_truncated_chars counts them.
std::size_t utf8_char_count(std::string_view text);

// The byte length of the first `n` characters of `text` (its whole size when it
// has no more than `n`).
std::size_t utf8_prefix_bytes(std::string_view text, std::size_t n);

}  // namespace qv
