// Sums and differences of counters, sizes, ages and deadlines that stop at the top instead of
// wrapping to a small number (a deadline past the end of time must never
// come back as one already due).
#pragma once

#include <cstdint>
#include <limits>

namespace qv {

// a + b, or the largest value when the sum does not fit.
inline constexpr std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// a - b, held at the ends of the signed range instead of wrapping.
inline constexpr std::int64_t sub_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

}  // namespace qv
