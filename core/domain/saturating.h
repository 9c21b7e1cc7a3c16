// Sums of counters, sizes and deadlines that stop at the top instead of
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

}  // namespace qv
