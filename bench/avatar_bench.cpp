// An avatar from a camera-sized photograph: a 24-megapixel JPEG decoded,
// cropped, resized down the ladder and encoded, all in memory.
#include <sys/resource.h>

#include <cmath>
#include <random>

#include <benchmark/benchmark.h>

#include "core/identity/avatar/avatar_check.h"
#include "core/identity/avatar/jpeg_encode_internal.h"
#include "testing/fake_file_access.h"

namespace {

using namespace qv;

// Smooth shading with fine grain on top, roughly what a photograph's encoder sees.
crypto::Bytes photo_jpeg(std::uint32_t w, std::uint32_t h) {
  identity::Raster img{w, h, 3, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
  std::mt19937 rng(1);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* px = &img.pixels[(std::size_t{y} * w + x) * 3];
      const double s = std::sin(x * 0.003) * std::cos(y * 0.004);
      const int grain = static_cast<int>(rng() % 17) - 8;
      px[0] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(128 + 90 * s) + grain, 0, 255));
      px[1] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(x * 255 / w) + grain, 0, 255));
      px[2] = static_cast<std::uint8_t>(std::clamp(static_cast<int>(y * 255 / h) + grain, 0, 255));
    }
  }
  return *identity::encode_baseline_jpeg(img, 90);
}

void BM_AvatarFrom24MpJpeg(benchmark::State& state) {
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
  state.counters["peak_rss_mb"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_AvatarFrom24MpJpeg)->Unit(benchmark::kMillisecond);

}  // namespace
