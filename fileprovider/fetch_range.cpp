/*
 * Computes which bytes to fetch for a read: the start is rounded down to the alignment, and the
 * end is the later of the read's own end and a full window, rounded up.
 */
#include "fileprovider/fetch_range.h"

#include <algorithm>
#include <limits>

namespace qv::fileprovider {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// a + b, or the largest value when that overflows (both non-negative here).
std::int64_t sat_add(std::int64_t a, std::int64_t b) { return a > kMax - b ? kMax : a + b; }

}  // namespace

std::pair<std::int64_t, std::int64_t> qvFetchRange(std::int64_t location, std::int64_t length, std::int64_t alignment,
                                                   std::uint64_t file_size) {
  const std::int64_t align = alignment < 2 ? 1 : alignment;
  const std::int64_t size = file_size > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(file_size);
  const std::int64_t loc = location < 0 ? 0 : location;
  const std::int64_t start = std::min(size, loc / align * align);
  const std::int64_t wanted_end = length < 0 ? std::min(size, loc) : std::min(size, sat_add(loc, length));
  const std::int64_t window_end = std::min(size, sat_add(start, qvFetchWindow));
  std::int64_t end = std::max(wanted_end, window_end);
  // With alignment 4096, location 1500000 starts at 1499136 and the window ends at 2547712,
  // already a multiple. Rounding up can pass the file's end, so the result is clamped again.
  if (end < size) {
    const std::int64_t rem = end % align;
    const std::int64_t up = rem == 0 ? end : sat_add(end, align - rem);
    end = std::min(up, size);
  }
  return {start, std::max<std::int64_t>(0, end - start)};
}

}  // namespace qv::fileprovider
