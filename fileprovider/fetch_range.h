// The range a read past the cached bytes fetches: at least the fetch window
// from an aligned start (or up to the end of the file), whatever the read asked.
#pragma once

#include <cstdint>
#include <utility>

namespace qv::fileprovider {

inline constexpr std::int64_t qvFetchWindow = 1'048'576;

// (start, length), both at least 0. Sums past the signed 64-bit range count
// as the end of the file.
std::pair<std::int64_t, std::int64_t> qvFetchRange(std::int64_t location, std::int64_t length, std::int64_t alignment,
                                                   std::uint64_t file_size);

}  // namespace qv::fileprovider
