// The range a read past the cached bytes fetches, for any request.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "fileprovider/fetch_range.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 32) return 0;
  std::int64_t loc, len, align;
  std::uint64_t file;
  std::memcpy(&loc, data, 8);
  std::memcpy(&len, data + 8, 8);
  std::memcpy(&align, data + 16, 8);
  std::memcpy(&file, data + 24, 8);
  const auto [start, served] = qv::fileprovider::qvFetchRange(loc, len, align, file);
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  const std::int64_t s = file > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(file);
  QV_FUZZ_CHECK(start >= 0 && served >= 0);
  QV_FUZZ_CHECK(start <= s && served <= s - start);
  QV_FUZZ_CHECK(start <= (loc < 0 ? 0 : loc));
  // At least the window, or up to the end of the file.
  QV_FUZZ_CHECK(served >= qv::fileprovider::qvFetchWindow || start + served == s);
  return 0;
}
