#include "core/obs/journal/scrub.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/domain/utf8.h"
#include "core/obs/text_clip.h"

namespace qv::obs {
namespace {

constexpr std::uint8_t kHex = 1, kRun = 2;
constexpr auto kClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = kHex | kRun;
  for (int c = 'a'; c <= 'f'; ++c) t[c] = kHex | kRun;
  for (int c = 'A'; c <= 'F'; ++c) t[c] = kHex | kRun;
  t[':'] = t['.'] = kRun;
  return t;
}();

bool is_hex(char c) { return kClass[static_cast<unsigned char>(c)] & kHex; }
bool is_run_char(char c) { return kClass[static_cast<unsigned char>(c)] & kRun; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

locale_t utf8_ctype() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

// A boundary is anything but a letter, a digit, "-" or "_". Without a Unicode
// character table every non-ASCII character counts as a boundary, which masks
// more rather than less.
bool is_boundary_cp(std::uint32_t cp) {
  if (cp < 0x80) {
    auto c = static_cast<char>(cp);
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c);
    return !alnum && c != '-' && c != '_';
  }
  locale_t loc = utf8_ctype();
  if (loc == static_cast<locale_t>(nullptr)) return true;
  return iswalnum_l(static_cast<wint_t>(cp), loc) == 0;
}

std::uint32_t decode_at(std::string_view s, std::size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return b;
  std::size_t len = utf8_sequence_length(s, i);
  if (len == 0) return 0xFFFD;
  std::uint32_t cp = len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool boundary_before(std::string_view s, std::size_t start) {
  if (start == 0) return true;
  std::size_t i = start - 1;
  while (i > 0 && start - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return is_boundary_cp(decode_at(s, i));
}

bool boundary_after(std::string_view s, std::size_t end) { return end == s.size() || is_boundary_cp(decode_at(s, end)); }

// Exactly four dot-separated parts of one to three decimal digits.
bool is_dotted_quad(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t j = i;
    while (j < s.size() && is_digit(s[j])) ++j;
    if (j == i || j - i > 3) return false;
    ++parts;
    if (j == s.size()) return parts == 4;
    if (s[j] != '.' || parts == 4) return false;
    i = j + 1;
  }
}

// Copies `s`, shortening hex runs of 16 bytes or more to 8 characters and "…".
void append_shortened(std::string& out, std::string_view s) {
  if (s.size() < 16) {
    out.append(s);
    return;
  }
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    while (j < s.size() && !is_hex(s[j])) ++j;
    out.append(s.substr(i, j - i));
    std::size_t k = j;
    while (k < s.size() && is_hex(s[k])) ++k;
    if (k - j >= 16) {
      out.append(s.substr(j, 8));
      out.append(kEllipsis);
    } else {
      out.append(s.substr(j, k - j));
    }
    i = k;
  }
}

bool should_mask_colon_form(std::string_view run) {
  std::size_t parts = 0, non_empty = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t j = run.find(':', i);
    std::size_t len = (j == std::string_view::npos ? run.size() : j) - i;
    if (len > 4) return false;
    ++parts;
    non_empty += len != 0;
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  if (run.find("::") != std::string_view::npos) return parts > 2 && non_empty > 1;
  return parts > 3 && non_empty == parts;
}

void append_run(std::string& out, std::string_view run, bool standalone) {
  if (standalone) {
    std::size_t colon = run.find(':');
    if (colon != std::string_view::npos && run.find(':', colon + 1) == std::string_view::npos) {
      std::string_view a = run.substr(0, colon), b = run.substr(colon + 1);
      if (is_dotted_quad(a) && !b.empty() && std::all_of(b.begin(), b.end(), is_digit)) {
        out.append("<ip>:");
        append_shortened(out, b);
        return;
      }
    }
    if (is_dotted_quad(run)) {
      out.append("<ip>");
      return;
    }
    if (run.find('.') == std::string_view::npos && should_mask_colon_form(run)) {
      out.append("<addr>");
      return;
    }
  }
  append_shortened(out, run);
}

}  // namespace

void scrub_journal_text_into(std::string& out, std::string_view text) {
  out.clear();
  // Once this many bytes are out, more than 600 characters are: the rest is cut.
  constexpr std::size_t kEnoughBytes = kScrubCapChars * 4 + 4;
  const std::size_t n = text.size();
  // Most runs (words with the letters a-f, numbers) come out unchanged; text is
  // copied in as few pieces as possible, from `copied` up to the next run that
  // changes.
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < n && out.size() + (i - copied) <= kEnoughBytes) {
    if (!is_run_char(text[i])) {
      ++i;
      continue;
    }
    std::size_t k = i;
    bool punct = false;  // only runs with ":" or "." can be masked
    std::size_t hex = 0, longest_hex = 0;
    for (; k < n && is_run_char(text[k]); ++k) {
      if (text[k] == ':' || text[k] == '.') {
        punct = true;
        hex = 0;
      } else if (++hex > longest_hex) {
        longest_hex = hex;
      }
    }
    const bool standalone = punct && boundary_before(text, i) && boundary_after(text, k);
    if (standalone || longest_hex >= 16) {
      out.append(text.substr(copied, i - copied));
      append_run(out, text.substr(i, k - i), standalone);
      copied = k;
    }
    i = k;
  }
  out.append(text.substr(copied, i - copied));
  if (out.size() > kScrubCapChars) clip_chars_with_ellipsis(out, kScrubCapChars);
  // Keep the buffers this reuses from growing for good after one huge text.
  if (out.capacity() > 16 * 1024) out.shrink_to_fit();
}

std::string scrub_journal_text(std::string_view text) {
  std::string out;
  scrub_journal_text_into(out, text);
  return out;
}

}  // namespace qv::obs
