// An avatar from a camera-sized photograph: a 24-megapixel JPEG decoded,
// cropped, resized down the ladder and encoded, all in memory. And the pick of
// a phone's 12-megapixel photo against libjpeg-turbo decoding the same file
// alone at full size, in the same loop (counter pick_vs_decode, aim ≤ 1.2).
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>

#include <jpeglib.h>

#include <benchmark/benchmark.h>

#include "core/identity/avatar/avatar_check.h"
#include "core/identity/avatar/jpeg_encode_internal.h"
#include "testing/fake_file_access.h"

namespace {

using namespace qv;

// Smooth shading with fine grain on top, roughly what a photograph's encoder sees.
crypto::Bytes photo_jpeg(std::uint32_t w, std::uint32_t h) {
  identity::Raster img{w, h, 3, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  // A fixed seed gives the same grain, and so the same input picture, on every run.
  std::mt19937 rng(1);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* px = &img.pixels[(std::size_t{y} * w + x) * 3];
      const double s = std::sin(x * 0.003) * std::cos(y * 0.004);
      // The remainder is 0 to 16, so the grain runs from -8 to 8, and one draw shifts all three
      // channels of a pixel alike.
      const int grain = static_cast<int>(rng() % 17) - 8;
      // Red stays within 30 to 226, but the ramps below need the clamp: at x = 0 green can reach
      // -8, and at x = 5999 of 6000 it is 254 before up to 8 of grain, which would wrap in a byte.
      px[0] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(128 + 90 * s) + grain, 0, 255));
      px[1] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(x * 255 / w) + grain, 0, 255));
      px[2] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(y * 255 / h) + grain, 0, 255));
    }
  }
  return *identity::encode_baseline_jpeg(img, 90);
}

void BM_AvatarFrom24MpJpeg(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles the
  // iteration count; the picture is built once, outside the timed loop.
  static const crypto::Bytes jpeg = photo_jpeg(6000, 4000);
  qv::testing::FakeFileAccess files;
  files.put("/photo.jpg", jpeg);
  for (auto _ : state) {
    auto value = identity::check_avatar_image(files, "/photo.jpg");
    if (!value) state.SkipWithError(value.error().text.c_str());
    benchmark::DoNotOptimize(value);
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  state.counters["input_mb"] = static_cast<double>(jpeg.size()) / 1e6;
  // Linux reports this in KiB. It is the peak of the whole process so far, so it also covers
  // building the picture, whose raster alone takes 72,000,000 bytes.
  state.counters["peak_rss_mb"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_AvatarFrom24MpJpeg)->Unit(benchmark::kMillisecond);

// The reference: the library's plain decode of the whole picture to RGB rows.
std::size_t decode_alone(const crypto::Bytes& jpeg, std::vector<std::uint8_t>& rgb) {
  jpeg_decompress_struct info{};
  jpeg_error_mgr err{};
  // Set before the decompressor is created, since creation already reports errors through it. The
  // standard handler exits the process on a fatal error, so no call below returns a failure.
  info.err = jpeg_std_error(&err);
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&info, TRUE);
  // The header read fills in default output settings, so this goes after it and before the start
  // of decompression, which fixes the output size used below.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  const std::size_t row_bytes = std::size_t{info.output_width} * info.output_components;
  rgb.resize(row_bytes * info.output_height);
  // Each read advances output_scanline, which ends the loop and places the next row; finishing
  // requires that every row was read.
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = rgb.data() + std::size_t{info.output_scanline} * row_bytes;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return rgb.size();
}

void BM_AvatarPick12MpAgainstDecodeAlone(benchmark::State& state) {
  static const crypto::Bytes jpeg = photo_jpeg(4000, 3000);
  qv::testing::FakeFileAccess files;
  files.put("/photo.jpg", jpeg);
  // Kept across iterations, so after the first decode the resize finds its 36,000,000 bytes
  // already there.
  std::vector<std::uint8_t> rgb;
  using Clock = std::chrono::steady_clock;
  Clock::duration pick{}, alone{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto value = identity::check_avatar_image(files, "/photo.jpg");
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(decode_alone(jpeg, rgb));
    // Read before the error check, so that neither sum includes it.
    const auto t2 = Clock::now();
    if (!value) state.SkipWithError(value.error().text.c_str());
    benchmark::DoNotOptimize(value);
    pick += t1 - t0;
    alone += t2 - t1;
  }
  const auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["pick_ms"] = ms(pick);
  state.counters["decode_alone_ms"] = ms(alone);
  // The iteration count cancels out, leaving the ratio of the two sums: 120 ms against 100 ms
  // gives 1.2.
  state.counters["pick_vs_decode"] = ms(pick) / ms(alone);
  state.counters["input_mb"] = static_cast<double>(jpeg.size()) / 1e6;
}
BENCHMARK(BM_AvatarPick12MpAgainstDecodeAlone)->Unit(benchmark::kMillisecond);

}  // namespace
