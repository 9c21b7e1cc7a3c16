// Bytes that differ from position to position (and are not a short cycle),
// so a chunk read from the wrong offset shows.
#pragma once

#include <cstddef>
#include <string>

namespace qv::testing {

inline std::string patterned_bytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + i / 8191);
  return s;
}

}  // namespace qv::testing
