/*
 * Checks decode_image from end to end on small images encoded in memory by the test helpers. One
 * table probes the side and budget limits on both sides of their edges, with the exact refusal
 * texts; the other checks the layout and sample values that come out of the various PNG forms.
 * Each row runs under its own trace, so a failure names its case.
 */
#include "core/identity/avatar/image_decode_internal.h"

#include <gtest/gtest.h>

#include "core/identity/avatar/avatar_test_util.h"

namespace qv::identity {
namespace {

using test::encode_jpeg;
using test::encode_png;
using test::solid;

// The limits hold before any pixel is decoded, for both decoders, exactly at
// their edges.
TEST(ImageDecode, LimitsHoldAtTheirEdges) {
  // A 100x100 RGB image needs exactly 30000 bytes, so it passes at 30000 and fails at 29999. The
  // RGBA case passes at 30000 as well, because alpha is stripped before the check; four channels
  // would need 40000. The side cases have a budget of 1 MiB, far above their needs, so only the
  // side can refuse them.
  const struct {
    std::string name;
    crypto::Bytes content;
    DecodeLimits limits;
    std::string refusal;  // empty: decodes
  } cases[] = {
      {"png at the budget", encode_png(solid(100, 100, {1, 2, 3})), {16384, 30000}, ""},
      {"png over the budget", encode_png(solid(100, 100, {1, 2, 3})), {16384, 29999},
       "image of 100x100 pixels needs more than the decoder budget of 29999 bytes"},
      {"png alpha is not budgeted", encode_png(solid(100, 100, {1, 2, 3, 4})), {16384, 30000}, ""},
      {"grey jpeg at the budget", encode_jpeg(solid(100, 100, {9})), {16384, 10000}, ""},
      {"grey jpeg over the budget", encode_jpeg(solid(100, 100, {9})), {16384, 9999},
       "image of 100x100 pixels needs more than the decoder budget of 9999 bytes"},
      {"colour jpeg over the budget", encode_jpeg(solid(100, 100, {9, 9, 9})), {16384, 29999},
       "image of 100x100 pixels needs more than the decoder budget of 29999 bytes"},
      {"png at the side limit", encode_png(solid(64, 8, {1})), {64, 1 << 20}, ""},
      {"png over the side limit", encode_png(solid(8, 65, {1})), {64, 1 << 20},
       "image is 8x65 pixels; max 64 a side"},
      {"jpeg over the side limit", encode_jpeg(solid(65, 8, {1})), {64, 1 << 20},
       "image is 65x8 pixels; max 64 a side"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `min_short_side` stays 0, so JPEGs are decoded unscaled.
    const auto r = decode_image(c.content, c.limits);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r) << r.error().text;
    } else {
      // Must stop the test here, since the lines below read an error that exists only on failure.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ErrorKind::InvalidArgument);
      EXPECT_EQ(r.error().text, c.refusal);
    }
  }
}

TEST(ImageDecode, GivesGreyOrRgbSamplesAsStored) {
  // PNG is lossless, so the samples can be compared exactly. Several cases have alpha 0 over a
  // visible colour: compositing would change the colour, dropping alpha keeps it.
  const struct {
    std::string name;
    crypto::Bytes content;
    std::uint32_t channels;
    std::vector<std::uint8_t> first_pixel;
  } cases[] = {
      {"grey png", encode_png(solid(3, 2, {77})), 1, {77}},
      {"grey+alpha png", encode_png(solid(3, 2, {77, 0})), 1, {77}},
      {"rgba png", encode_png(solid(3, 2, {10, 20, 30, 0})), 3, {10, 20, 30}},
      {"interlaced png", encode_png(solid(3, 2, {10, 20, 30}), {.interlace = true}), 3, {10, 20, 30}},
      {"palette png with alpha entries", encode_png(solid(3, 2, {1}), {.palette = {{0, 0, 0}, {10, 20, 30}}, .trns = {255, 0}}),
       3, {10, 20, 30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = decode_image(c.content, {16384, 1 << 20});
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->width, 3u);
    EXPECT_EQ(r->height, 2u);
    ASSERT_EQ(r->channels, c.channels);
    // 3 x 2 gives 6 pixels. Asserted so that the range taken below stays inside the buffer.
    ASSERT_EQ(r->pixels.size(), 6u * c.channels);
    EXPECT_EQ(std::vector<std::uint8_t>(r->pixels.begin(), r->pixels.begin() + c.channels), c.first_pixel);
  }
}

}  // namespace
}  // namespace qv::identity
