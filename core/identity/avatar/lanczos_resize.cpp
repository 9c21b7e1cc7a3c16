#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "core/identity/avatar/lanczos_resize_internal.h"

namespace qv::identity {
namespace {

constexpr double kLobes = 3.0;

double sinc(double x) {
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

double lanczos3(double x) { return std::abs(x) < kLobes ? sinc(x) * sinc(x / kLobes) : 0.0; }

// For each output position: the first source index and its normalised
// weights, all of the same count so the loops stay simple.
struct Taps {
  std::size_t count = 0;            // weights per output position
  std::vector<std::uint32_t> first;  // per output position
  std::vector<float> weights;        // count per output position
};

Taps make_taps(std::uint32_t in_size, std::uint32_t out_size) {
  const double scale = static_cast<double>(in_size) / out_size;
  const double filter_scale = std::max(scale, 1.0);
  const double support = kLobes * filter_scale;
  Taps t;
  t.count = std::min<std::size_t>(in_size, static_cast<std::size_t>(std::ceil(support * 2)) + 1);
  t.first.resize(out_size);
  t.weights.assign(std::size_t{out_size} * t.count, 0.0f);
  std::vector<double> w(t.count);
  for (std::uint32_t i = 0; i < out_size; ++i) {
    const double center = (i + 0.5) * scale;
    const auto lo = static_cast<std::int64_t>(std::max(0.0, std::floor(center - support)));
    const auto hi = static_cast<std::int64_t>(std::min<double>(in_size, std::ceil(center + support)));
    // The window of `count` samples starting at `first` covers [lo, hi) and
    // stays inside the source.
    const auto first =
        std::clamp<std::int64_t>(lo, 0, static_cast<std::int64_t>(in_size) - static_cast<std::int64_t>(t.count));
    double sum = 0.0;
    for (std::size_t k = 0; k < t.count; ++k) {
      const auto j = first + static_cast<std::int64_t>(k);
      w[k] = (j >= lo && j < hi) ? lanczos3((static_cast<double>(j) + 0.5 - center) / filter_scale) : 0.0;
      sum += w[k];
    }
    t.first[i] = static_cast<std::uint32_t>(first);
    for (std::size_t k = 0; k < t.count; ++k) {
      t.weights[std::size_t{i} * t.count + k] = static_cast<float>(sum != 0.0 ? w[k] / sum : 0.0);
    }
  }
  return t;
}

std::uint8_t to_sample(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

Raster lanczos3_resize(const Raster& src, const PixelRect& area, std::uint32_t out_width, std::uint32_t out_height) {
  const std::size_t ch = src.channels;
  const std::size_t src_row = src.row_bytes();
  const std::size_t area_row = std::size_t{area.width} * ch;
  const Taps vt = make_taps(area.height, out_height);
  const Taps ht = make_taps(area.width, out_width);

  // Columns first: each output row is a weighted sum of whole source rows,
  // which runs over contiguous memory. The source is usually far larger than
  // the output, so this pass carries nearly all the work.
  std::vector<float> mid(std::size_t{out_height} * area_row);
  for (std::uint32_t oy = 0; oy < out_height; ++oy) {
    float* acc = mid.data() + std::size_t{oy} * area_row;
    const float* w = vt.weights.data() + std::size_t{oy} * vt.count;
    for (std::size_t k = 0; k < vt.count; ++k) {
      const float wk = w[k];
      if (wk == 0.0f) continue;
      const std::uint8_t* row =
          src.pixels.data() + (std::size_t{area.y} + vt.first[oy] + k) * src_row + std::size_t{area.x} * ch;
      for (std::size_t i = 0; i < area_row; ++i) acc[i] += wk * static_cast<float>(row[i]);
    }
  }

  Raster out;
  out.width = out_width;
  out.height = out_height;
  out.channels = src.channels;
  out.pixels.resize(out.row_bytes() * out_height);
  for (std::uint32_t oy = 0; oy < out_height; ++oy) {
    const float* row = mid.data() + std::size_t{oy} * area_row;
    std::uint8_t* dst = out.pixels.data() + std::size_t{oy} * out.row_bytes();
    for (std::uint32_t ox = 0; ox < out_width; ++ox) {
      const float* w = ht.weights.data() + std::size_t{ox} * ht.count;
      const float* px = row + std::size_t{ht.first[ox]} * ch;
      for (std::size_t c = 0; c < ch; ++c) {
        float v = 0.0f;
        for (std::size_t k = 0; k < ht.count; ++k) v += w[k] * px[k * ch + c];
        dst[std::size_t{ox} * ch + c] = to_sample(v);
      }
    }
  }
  return out;
}

Raster to_rgb(Raster src) {
  if (src.channels != 1) return src;
  Raster out;
  out.width = src.width;
  out.height = src.height;
  out.channels = 3;
  out.pixels.resize(src.pixels.size() * 3);
  for (std::size_t i = 0; i < src.pixels.size(); ++i) {
    out.pixels[3 * i] = out.pixels[3 * i + 1] = out.pixels[3 * i + 2] = src.pixels[i];
  }
  return out;
}

}  // namespace qv::identity
