/*
 * Runs the avatar checks over fake files, and once over a real one, and judges them by the value
 * they return. Refusals are compared by error kind and text. An accepted picture goes through
 * open_value, which turns the value back into pixels and JPEG facts, so tests can check crop,
 * colour and the chosen ladder step. That step is recognised from the picture's width together
 * with its first quantization entry, looked up in kLumaDcByQuality.
 */
#include "core/identity/avatar/avatar_check.h"

#include <cstdint>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "core/domain/crypto/base64.h"
#include "core/identity/avatar/avatar_limits.h"
#include "core/identity/avatar/avatar_test_util.h"
#include "core/identity/avatar/image_decode_internal.h"
#include "core/identity/avatar/jpeg_encode_internal.h"
#include "core/identity/avatar/lanczos_resize_internal.h"
#include "core/platform/posix/posix_file_access.h"
#include "testing/fake_file_access.h"
#include "testing/temp_dir.h"

namespace qv::identity {
namespace {

using test::encode_jpeg;
using test::encode_png;
using test::make_image;
using test::solid;

// A literal becomes a string_view by its C length, so content given this way ends before its first
// zero byte.
crypto::Bytes bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The first luminance quantization entry each ladder quality gives (16 scaled).
const std::map<int, int> kLumaDcByQuality = {{75, 8}, {60, 13}, {45, 18}, {30, 27}};

// Decodes an avatar value back to its JPEG and checks the form every value
// must have.
test::JpegFacts open_value(const std::string& value) {
  EXPECT_LE(value.size(), kAvatarValueMaxBytes);
  EXPECT_TRUE(value.starts_with("img:")) << value.substr(0, 16);
  // Skips the four characters of "img:"; what follows must be base64 alone.
  const auto jpeg = crypto::base64_decode(std::string_view(value).substr(4));
  if (!jpeg) {
    ADD_FAILURE() << "value is not standard base64";
    // The test is already marked failed here; the caller goes on with empty facts, so its own
    // checks may fail as well.
    return {};
  }
  test::JpegFacts f = test::inspect_jpeg(*jpeg);
  EXPECT_TRUE(f.ok);
  EXPECT_FALSE(f.progressive);
  EXPECT_TRUE(f.jfif);
  EXPECT_EQ(f.components, 3);
  EXPECT_TRUE(f.full_resolution_chroma);
  EXPECT_EQ(f.width, f.height);
  return f;
}

TEST(AvatarPreset, AcceptsAllowedIdsAsTheyAre) {
  // The 64-byte id is the longest one allowed; the next test refuses 65 bytes.
  for (const std::string& id : std::vector<std::string>{"a", "sunset-2", "0", "-", std::string(64, 'z')}) {
    SCOPED_TRACE(id);
    const auto r = check_avatar_preset(id);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(*r, "preset:" + id);
  }
}

TEST(AvatarPreset, RefusesOtherIdsNamingThemQuoted) {
  const struct {
    std::string id;
    std::string shown;
  } cases[] = {
      {"", R"("")"},
      {std::string(65, 'a'), "\"" + std::string(65, 'a') + "\""},
      {"Sunset", R"("Sunset")"},
      {"sun_set", R"("sun_set")"},
      {"sun set", R"("sun set")"},
      {" sunset", R"(" sunset")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\nb\tc\x01", R"("a\nb\tc\u{1}")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto r = check_avatar_preset(c.id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidArgument);
    EXPECT_EQ(r.error().text, "avatar preset id must match [a-z0-9-]{1,64}, got " + c.shown);
  }
}

TEST(AvatarImage, RefusesBadInputWithItsText) {
  const std::string big_path = "/pics/huge.jpg";
  const struct {
    std::string name;
    std::function<void(qv::testing::FakeFileAccess&, const std::string&)> setup;
    ErrorKind kind;
    std::string text;  // exact, or a prefix when ending in ": "
  } cases[] = {
      {"missing", [](auto&, auto&) {}, ErrorKind::Io, "avatar image /pics/a.png: No such file or directory"},
      {"stat fails", [](auto& f, auto& p) { f.fail_stat(p, "Permission denied"); }, ErrorKind::Io,
       "avatar image /pics/a.png: Permission denied"},
      {"read fails",
       [](auto& f, auto& p) {
         // The file has to exist so that stat succeeds and the failure comes from the read.
         f.put(p, bytes_of("x"));
         f.fail_read(p, "Input/output error");
       },
       ErrorKind::Io, "avatar image /pics/a.png: Input/output error"},
      {"a folder", [](auto& f, auto& p) { f.put_dir(p); }, ErrorKind::Io,
       "avatar image /pics/a.png: not a regular file"},
      {"empty", [](auto& f, auto& p) { f.put(p, {}); }, ErrorKind::InvalidArgument, "avatar image is empty"},
      {"over the size by stat",
       [](auto& f, auto& p) {
         f.put(p, encode_png(solid(4, 4, {1, 2, 3})));
         // Only the reported size is too large: 32 MiB is 33554432 bytes, plus one. The real
         // content is a tiny valid PNG, so nothing but the stat check can refuse it with this
         // text.
         f.set_stat_size(p, kAvatarFileMaxBytes + 1);
       },
       ErrorKind::InvalidArgument, "avatar image is 33554433 bytes; max 33554432"},
      {"grew past the size after stat",
       [](auto& f, auto& p) {
         f.put(p, crypto::Bytes(kAvatarFileMaxBytes + 1, 0xff));
         // A reported 1000 bytes passes the stat check, which leaves the refusal to the second
         // check, on the size of the content read.
         f.set_stat_size(p, 1000);
       },
       ErrorKind::InvalidArgument, "avatar image is 33554433 bytes; max 33554432"},
      {"text named like a picture", [](auto& f, auto& p) { f.put(p, bytes_of("just some notes\n")); },
       ErrorKind::InvalidArgument, "avatar image not a decodable JPEG/PNG: "},
      {"gif", [](auto& f, auto& p) { f.put(p, bytes_of("GIF89a\x01\x00\x01\x00\x80\x00\x00")); },
       ErrorKind::InvalidArgument, "avatar image not a decodable JPEG/PNG: "},
      {"png cut short",
       [](auto& f, auto& p) {
         auto png = encode_png(solid(40, 40, {9, 9, 9}));
         png.resize(png.size() / 2);
         f.put(p, png);
       },
       ErrorKind::InvalidArgument, "avatar image not a decodable JPEG/PNG: "},
      {"jpeg start then garbage",
       [](auto& f, auto& p) {
         crypto::Bytes b = {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x02};
         b.insert(b.end(), 64, 0x5a);
         f.put(p, b);
       },
       ErrorKind::InvalidArgument, "avatar image not a decodable JPEG/PNG: "},
      {"cmyk jpeg", [](auto& f, auto& p) { f.put(p, encode_jpeg(solid(16, 16, {0, 50, 100, 0}))); },
       ErrorKind::InvalidArgument, "avatar image not a decodable JPEG/PNG: "},
      {"png wider than the limit", [](auto& f, auto& p) { f.put(p, encode_png(solid(20000, 10, {7}))); },
       ErrorKind::InvalidArgument,
       "avatar image not a decodable JPEG/PNG: image is 20000x10 pixels; max 16384 a side"},
      {"jpeg taller than the limit", [](auto& f, auto& p) { f.put(p, encode_jpeg(solid(8, 16385, {7}))); },
       ErrorKind::InvalidArgument,
       "avatar image not a decodable JPEG/PNG: image is 8x16385 pixels; max 16384 a side"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::FakeFileAccess files;
    const std::string path = "/pics/a.png";
    c.setup(files, path);
    const auto r = check_avatar_image(files, path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    // Decoder wording is left open: an expected text ending in ": " is matched as a prefix, and
    // something must follow it. Other texts must match exactly.
    if (c.text.ends_with(": ")) {
      EXPECT_TRUE(r.error().text.starts_with(c.text)) << r.error().text;
      EXPECT_GT(r.error().text.size(), c.text.size()) << "the decoder's reason is missing";
    } else {
      EXPECT_EQ(r.error().text, c.text);
    }
  }
}

TEST(AvatarImage, OversizeByStatIsRefusedWithoutReading) {
  qv::testing::FakeFileAccess files;
  files.put("/p", {});
  files.set_stat_size("/p", kAvatarFileMaxBytes + 1);
  ASSERT_FALSE(check_avatar_image(files, "/p"));
  // The refusal alone would prove little, because the stored file is empty and would be refused
  // after a read too. The call count shows that stat decided.
  EXPECT_EQ(files.read_calls(), 0);
}

TEST(AvatarImage, AcceptsEachInputKindAsSmallSquareJpeg) {
  const auto gradient = [](std::uint32_t channels) {
    return make_image(300, 200, channels, [channels](std::uint32_t x, std::uint32_t y, std::uint8_t* px) {
      // A slow ramp: the value grows by 2 every 3 columns and by 1 every 4 rows. So little detail
      // compresses well enough for the first ladder step.
      for (std::uint32_t c = 0; c < channels; ++c) px[c] = static_cast<std::uint8_t>((x * 200 / 300 + y / 4 + c * 20));
    });
  };
  // The last two pictures are enlarged rather than reduced: 16384x3 has a centred square of 3x3
  // pixels, starting at x = (16384 - 3) / 2 = 8190, which is stretched to 96x96.
  const struct {
    std::string name;
    crypto::Bytes content;
  } cases[] = {
      {"opaque rgb png", encode_png(gradient(3))},
      {"interlaced png", encode_png(gradient(3), {.interlace = true})},
      {"grey png", encode_png(gradient(1))},
      {"rgb jpeg", encode_jpeg(gradient(3))},
      {"grey jpeg", encode_jpeg(gradient(1))},
      {"exactly the side limit", encode_png(solid(16384, 3, {40, 80, 120}))},
      {"one pixel", encode_png(solid(1, 1, {40, 80, 120}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::FakeFileAccess files;
    files.put("/in", c.content);
    const auto r = check_avatar_image(files, "/in");
    ASSERT_TRUE(r) << r.error().text;
    const auto f = open_value(*r);
    EXPECT_EQ(f.width, 96u) << "a plain picture fits at the first side";
    // The entry is the base value 16 scaled by libjpeg's rule: quality 75 gives 200 - 2 * 75 = 50
    // percent, and (16 * 50 + 50) / 100 is 8 in whole numbers.
    EXPECT_EQ(f.luma_dc_quant, kLumaDcByQuality.at(75)) << "and at the first quality";
  }
}

// Mean absolute difference of every sample of an RGB image to `want`.
double mean_error(const std::vector<std::uint8_t>& rgb, std::array<int, 3> want) {
  double sum = 0;
  // Samples are interleaved, so i % 3 picks the wanted red, green or blue.
  for (std::size_t i = 0; i < rgb.size(); ++i) sum += std::abs(int{rgb[i]} - want[i % 3]);
  // With no samples this is 0 / 0, a NaN, which is not below any limit, so the callers' EXPECT_LT
  // fails on an empty picture.
  return sum / static_cast<double>(rgb.size());
}

TEST(AvatarImage, KeepsTheCentredSquareOnly) {
  // Red outside the centred square, green inside it: any red in the result
  // means the crop is off (or the filter reached outside the square). The
  // large JPEGs are decoded at a reduced scale first; the crop must still land
  // on the same part of the picture.
  const auto framed = [](std::uint32_t w, std::uint32_t h) {
    // The same whole-number division as in check_avatar_image, so both agree on odd margins:
    // 301x200 gives s = 200 and x0 = 50, leaving 50 red columns on the left and 51 on the right.
    const std::uint32_t s = std::min(w, h), x0 = (w - s) / 2, y0 = (h - s) / 2;
    return make_image(w, h, 3, [=](std::uint32_t x, std::uint32_t y, std::uint8_t* px) {
      const bool inside = x >= x0 && x < x0 + s && y >= y0 && y < y0 + s;
      px[0] = inside ? 0 : 255;
      px[1] = inside ? 200 : 0;
      px[2] = 0;
    });
  };
  // Wide, tall and odd margins, then two JPEGs large enough for the reduced decode: half of 1000
  // is 500, still above the 384 pixels that must remain.
  const struct {
    std::uint32_t w, h;
    bool jpeg;
  } cases[] = {
      {300, 200, false}, {200, 300, false}, {301, 200, false}, {1801, 1000, true}, {1000, 3203, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << (c.jpeg ? " jpeg" : " png"));
    qv::testing::FakeFileAccess files;
    // JPEG loss smears colour across the red and green edge; quality 95 keeps the fixture's own
    // share of that small, since it counts towards the limit below.
    files.put("/in", c.jpeg ? encode_jpeg(framed(c.w, c.h), 95) : encode_png(framed(c.w, c.h)));
    const auto r = check_avatar_image(files, "/in");
    ASSERT_TRUE(r) << r.error().text;
    const auto f = open_value(*r);
    int max_red = 0;
    for (std::size_t i = 0; i < f.rgb.size(); i += 3) max_red = std::max<int>(max_red, f.rgb[i]);
    EXPECT_LT(max_red, 40);  // a single red column of the frame would show as far more
  }
}

TEST(AvatarImage, TransparentPixelsKeepTheirStoredColour) {
  const std::array<int, 3> stored = {200, 30, 60};
  const struct {
    std::string name;
    crypto::Bytes content;
    std::array<int, 3> want;
  } cases[] = {
      {"rgba fully transparent", encode_png(solid(64, 64, {200, 30, 60, 0})), stored},
      {"rgba half transparent", encode_png(solid(64, 64, {200, 30, 60, 128})), stored},
      {"grey+alpha transparent", encode_png(solid(64, 64, {90, 0})), {90, 90, 90}},
      {"palette with transparent entry",
       encode_png(solid(64, 64, {0}), {.palette = {png_color{200, 30, 60}}, .trns = {0}}), stored},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::FakeFileAccess files;
    files.put("/in", c.content);
    const auto r = check_avatar_image(files, "/in");
    ASSERT_TRUE(r) << r.error().text;
    // Alpha must be dropped, not blended. The margin of 3 covers JPEG loss only: the half
    // transparent case blended onto black would give about 100, 15, 30 instead of 200, 30, 60, a
    // mean error near 48.
    EXPECT_LT(mean_error(open_value(*r).rgb, c.want), 3.0);
  }
}

// Noise the size of the first ladder side passes the resize unchanged, so its
// encoded size is under the test's control.
crypto::Bytes noise_png(std::uint32_t side, int amplitude) {
  // The fixed seed gives the same noise on every run, so the chosen ladder step does not vary
  // between runs.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> d(-amplitude, amplitude);
  return encode_png(make_image(side, side, 3, [&](std::uint32_t, std::uint32_t, std::uint8_t* px) {
    // Amplitude 40 keeps samples within 88 to 168; the clamp matters only for amplitudes above
    // 127, where the cast would otherwise wrap.
    for (int c = 0; c < 3; ++c) px[c] = static_cast<std::uint8_t>(std::clamp(128 + d(rng), 0, 255));
  }));
}

TEST(AvatarImage, DetailedPictureFallsToTheFirstFittingStep) {
  qv::testing::FakeFileAccess files;
  files.put("/in", noise_png(96, 40));
  const auto r = check_avatar_image(files, "/in");
  ASSERT_TRUE(r) << r.error().text;
  const auto f = open_value(*r);
  const bool first_step = f.width == 96 && f.luma_dc_quant == kLumaDcByQuality.at(75);
  // If the first step were taken, the loop below would stop at once and compare nothing.
  EXPECT_FALSE(first_step) << "fixture too plain: it should not fit at 96px/quality 75";

  // Every step before the chosen one, in ladder order, must be too large.
  const auto decoded = decode_image(*files.read("/in"), {.max_side = 16384, .budget_bytes = 1 << 30});
  ASSERT_TRUE(decoded);
  bool reached = false;
  for (const std::uint32_t side : kAvatarSides) {
    // The source is 96x96, so its centred square is the whole picture. It is already RGB, so the
    // to_rgb step is not repeated here.
    const Raster small = lanczos3_resize(*decoded, {0, 0, 96, 96}, side, side);
    for (const int q : kAvatarJpegQualities) {
      // Width and entry together name one step, as the four entries differ. A quality added to the
      // ladder needs its entry in the table, or at() throws.
      if (side == f.width && kLumaDcByQuality.at(q) == f.luma_dc_quant) {
        reached = true;
        break;
      }
      const auto jpeg = encode_baseline_jpeg(small, q);
      ASSERT_TRUE(jpeg);
      // The 4 stands for "img:". That leaves 4086 characters, and padded base64 comes in groups of
      // four, so 4084 are usable: a JPEG of up to 3063 bytes fits, a larger one does not.
      EXPECT_GT(4 + crypto::base64_encode(*jpeg).size(), kAvatarValueMaxBytes) << side << "px q" << q;
    }
    // The inner break leaves only the quality loop; without this one, smaller sides would be
    // tested although they come after the chosen step.
    if (reached) break;
  }
  // Fails when the result matches no step of the ladder at all.
  EXPECT_TRUE(reached);
}

TEST(AvatarImage, RefusesWhatFitsAtNoStep) {
  // Black or white at random in every sample: as much detail as 64 pixels hold.
  std::mt19937 rng(7);
  // The source has the ladder's last side, so the final steps get the noise without any smoothing
  // by a reduction.
  qv::testing::FakeFileAccess files;
  files.put("/in", encode_png(make_image(64, 64, 3, [&](std::uint32_t, std::uint32_t, std::uint8_t* px) {
              for (int c = 0; c < 3; ++c) px[c] = (rng() & 1) != 0 ? 255 : 0;
            })));
  const auto r = check_avatar_image(files, "/in");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::InvalidArgument);
  EXPECT_EQ(r.error().text, "avatar image does not fit 4090 bytes even at 64px/quality 30");
}

TEST(AvatarImage, ReadsRealFilesByContentAndLeavesThemAlone) {
  qv::testing::TempDir dir;
  const auto path = dir / "photo.txt";  // the name says nothing; the content does
  const crypto::Bytes png = encode_png(solid(120, 90, {10, 120, 230}));
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read below.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()),
                                              static_cast<std::streamsize>(png.size()));
  platform::PosixFileAccess files;
  const auto r = check_avatar_image(files, path);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_LT(mean_error(open_value(*r).rgb, {10, 120, 230}), 3.0);
  EXPECT_EQ(files.read(path), png);
  // The photo is still the only entry in the folder, so no temporary or converted file was left
  // beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace qv::identity
