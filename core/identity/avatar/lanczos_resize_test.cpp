#include "core/identity/avatar/lanczos_resize_internal.h"

#include <random>

#include <gtest/gtest.h>

namespace qv::identity {
namespace {

Raster noise(std::uint32_t w, std::uint32_t h, std::uint32_t channels) {
  std::mt19937 rng(3);
  Raster r{w, h, channels, std::vector<std::uint8_t>(std::size_t{w} * h * channels)};
  for (auto& p : r.pixels) p = static_cast<std::uint8_t>(rng());
  return r;
}

TEST(LanczosResize, SameSizeIsTheIdentity) {
  const Raster src = noise(17, 11, 3);
  const Raster out = lanczos3_resize(src, {0, 0, 17, 11}, 17, 11);
  EXPECT_EQ(out.pixels, src.pixels);
}

// A flat area stays flat at every scale: the weights of each output sample
// sum to one, at the edges too.
TEST(LanczosResize, FlatAreasStayFlat) {
  for (const auto& [in, out] : {std::pair{1000u, 96u}, std::pair{97u, 96u}, std::pair{7u, 96u}, std::pair{1u, 64u},
                                std::pair{300u, 1u}}) {
    SCOPED_TRACE(::testing::Message() << in << " -> " << out);
    Raster src{in, in, 1, std::vector<std::uint8_t>(std::size_t{in} * in, 173)};
    const Raster r = lanczos3_resize(src, {0, 0, in, in}, out, out);
    ASSERT_EQ(r.pixels.size(), std::size_t{out} * out);
    for (const auto p : r.pixels) ASSERT_EQ(p, 173);
  }
}

TEST(LanczosResize, ReadsOnlyInsideTheArea) {
  // 0 around a 10x10 block of 255 at (5, 3): resizing the block alone must
  // not see the zeros.
  Raster src{30, 20, 1, std::vector<std::uint8_t>(600, 0)};
  for (std::uint32_t y = 3; y < 13; ++y) {
    for (std::uint32_t x = 5; x < 15; ++x) src.pixels[y * 30 + x] = 255;
  }
  const Raster r = lanczos3_resize(src, {5, 3, 10, 10}, 4, 4);
  for (const auto p : r.pixels) EXPECT_EQ(p, 255);
}

}  // namespace
}  // namespace qv::identity
