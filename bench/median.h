// The median of a bench's figures, the one every bench quotes: the upper
// middle of an even count, 0 for none.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace qv::bench {

inline double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

}  // namespace qv::bench
