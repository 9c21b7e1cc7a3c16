/*
 * Converts a Date header's text to Unix seconds with integer arithmetic alone. The text is split
 * at blanks, the tokens become numbers under overflow checks, and the ranges are tested before the
 * day count is computed and scaled to seconds. Any step that fails ends in nullopt, so a half-read
 * date never comes out. Nothing here keeps state.
 */
#include "core/wires/server_api/http_date.h"

#include <array>
#include <limits>
#include <vector>

#include "core/wires/server_api/header_text_internal.h"

namespace qv::wires {
namespace {

// Decimal digits after one optional sign ("-" only when `allow_minus`), as a
// signed 64-bit number; anything else, or overflow, is nullopt.
std::optional<std::int64_t> read_decimal(std::string_view s, bool allow_minus) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || (allow_minus && s.front() == '-'))) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A lone sign is refused here too, since it has just been removed.
  if (s.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // Accumulated as a negative number, so the most negative value fits too.
    if (__builtin_mul_overflow(n, 10, &n) || __builtin_sub_overflow(n, c - '0', &n)) return std::nullopt;
  }
  // "9223372036854775808" accumulates to the lowest 64-bit value, which has no positive
  // counterpart, so the negation overflows and gives nullopt.
  if (!negative && __builtin_mul_overflow(n, -1, &n)) return std::nullopt;
  return n;
}

std::optional<int> month_number(std::string_view m) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (std::size_t i = 0; i < kMonths.size(); ++i) {
    if (m == kMonths[i]) return static_cast<int>(i) + 1;
  }
  return std::nullopt;
}

// Beyond this many years from year 0 no date's seconds fit 64 bits.
constexpr std::int64_t kMaxYearMagnitude = 1'000'000'000'000;

// Days from 1970-01-01 in the proleptic Gregorian calendar (era-based), for
// |y| <= kMaxYearMagnitude, where nothing below can overflow.
std::int64_t days_from_civil(std::int64_t y, int m, std::int64_t d) {
  // Years start in March here, which puts the leap day last: January 2024 counts as month 10 of
  // 2023.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted to round down: year -1 gives era
  // -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1 January 2024: era 5, yoe 23, doy 306, doe 8706, so the result is 19723.
  return era * 146097 + doe - 719468;
}

std::vector<std::string_view> split_space(std::string_view v) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < v.size()) {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < v.size() && v[i] != ' ' && v[i] != '\t') ++i;
    if (i > start) out.push_back(v.substr(start, i - start));
  }
  return out;
}

}  // namespace

std::optional<std::int64_t> parse_http_date_secs(std::string_view value) {
  if (!detail::is_visible_header_text(value)) return std::nullopt;
  const auto tokens = split_space(value);
  if (tokens.size() < 5) return std::nullopt;

  const auto day = read_decimal(tokens[1], false);
  const auto month = month_number(tokens[2]);
  const auto year = read_decimal(tokens[3], true);
  if (!day || !month || !year) return std::nullopt;
  if (*day > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;

  std::array<std::int64_t, 3> hms{};
  std::string_view t = tokens[4];
  for (std::size_t k = 0; k < 3; ++k) {
    const std::size_t colon = t.find(':');
    // "10:20" fails here at k = 1; in "10:20:30:40" the text after the third piece is left unread.
    if (colon == std::string_view::npos && k < 2) return std::nullopt;
    const auto piece = read_decimal(t.substr(0, colon), true);
    if (!piece) return std::nullopt;
    hms[k] = *piece;
    t = colon == std::string_view::npos ? std::string_view() : t.substr(colon + 1);
  }
  if (*day < 1 || *day > 31 || hms[0] > 23 || hms[1] > 59 || hms[2] > 60) return std::nullopt;
  // Must precede days_from_civil, whose plain arithmetic relies on this bound.
  if (*year > kMaxYearMagnitude || *year < -kMaxYearMagnitude) return std::nullopt;

  std::int64_t secs = 0;
  std::int64_t h = 0;
  std::int64_t m = 0;
  if (__builtin_mul_overflow(days_from_civil(*year, *month, *day), 86'400, &secs) ||
      __builtin_mul_overflow(hms[0], 3'600, &h) || __builtin_mul_overflow(hms[1], 60, &m) ||
      __builtin_add_overflow(secs, h, &secs) || __builtin_add_overflow(secs, m, &secs) ||
      __builtin_add_overflow(secs, hms[2], &secs)) {
    return std::nullopt;
  }
  return secs;
}

}  // namespace qv::wires
