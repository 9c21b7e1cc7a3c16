// Decoded pixels as the avatar pipeline passes them between its steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qv::identity {

// 8-bit samples, rows top to bottom, no padding between rows. `channels` is 1
// (grey) or 3 (RGB); alpha never gets this far.
struct Raster {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 0;
  std::vector<std::uint8_t> pixels;

  std::size_t row_bytes() const { return std::size_t{width} * channels; }
};

// What a decoder may take on: images wider or taller than `max_side` and
// images whose decoded pixels exceed `budget_bytes` are refused before their
// pixels are decoded.
struct DecodeLimits {
  std::uint32_t max_side = 0;
  std::uint64_t budget_bytes = 0;
};

}  // namespace qv::identity
