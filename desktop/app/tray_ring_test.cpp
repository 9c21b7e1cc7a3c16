#include "desktop/app/tray_ring.h"

#include <gtest/gtest.h>

namespace qv::desktop {
namespace {

std::uint8_t alpha_at(const std::vector<std::uint8_t>& px, int x, int y) { return px[(static_cast<std::size_t>(y) * kRingSize + x) * 4 + 3]; }

TEST(TrayRing, LabelsAndPercentages) {
  const std::string forty(40, 'a');
  const std::string forty_one = std::string(39, 'b') + "cd";
  const std::string wide = std::string(40, 'e') + "\u00e9";  // 41 characters, 42 bytes
  const auto rows = truncate_with_ellipsis({{forty, 10, 5}, {forty_one, 0, 0}, {wide, 10, 50}});
  EXPECT_EQ(rows[0].label, forty);
  EXPECT_EQ(rows[0].percent, 50u);
  EXPECT_EQ(rows[1].label, std::string(39, 'b') + "\u2026");
  EXPECT_EQ(rows[1].percent, 0u) << "size 0 shows 0";
  EXPECT_EQ(rows[2].label, std::string(39, 'e') + "\u2026");
  EXPECT_EQ(rows[2].percent, 100u) << "bytes above the size show 100";
  EXPECT_EQ(paste_row_text({"name", 42}), "name \u2014 42%");
}

TEST(TrayRing, PixelsAtZeroHalfAndFull) {
  // (22, 5): top, on the ring; (38, 22): right; (22, 38): bottom; (5, 22): left;
  // (22, 22): the hole in the middle; (0, 0): outside.
  struct Case {
    unsigned percent;
    std::uint8_t top, right, bottom, left;
  };
  const Case cases[] = {
      {0, 70, 70, 70, 70},
      {50, 255, 255, 255, 70},
      {100, 255, 255, 255, 255},
      {250, 255, 255, 255, 255},
  };
  for (const auto& c : cases) {
    const auto px = draw_progress_ring(c.percent);
    ASSERT_EQ(px.size(), 44u * 44u * 4u);
    // At percent 0 the very top column's right half sits at angle 0, which counts as filled.
    EXPECT_EQ(alpha_at(px, 22, 5), c.top) << c.percent;
    EXPECT_EQ(alpha_at(px, 38, 22), c.right) << c.percent;
    EXPECT_EQ(alpha_at(px, 22, 38), c.bottom) << c.percent;
    EXPECT_EQ(alpha_at(px, 5, 22), c.left) << c.percent;
    EXPECT_EQ(alpha_at(px, 22, 22), 0) << c.percent;
    EXPECT_EQ(alpha_at(px, 0, 0), 0) << c.percent;
    EXPECT_EQ(px[(5 * 44 + 22) * 4], 180);
  }
}

TEST(TrayRing, EncodesAPng) {
  auto png = encode_png_rgba(draw_progress_ring(30), kRingSize, kRingSize);
  ASSERT_TRUE(png) << png.error().text;
  ASSERT_GT(png->size(), 8u);
  EXPECT_EQ(std::string(png->begin() + 1, png->begin() + 4), "PNG");
  EXPECT_FALSE(encode_png_rgba({1, 2, 3}, 44, 44));
}

}  // namespace
}  // namespace qv::desktop
