/*
 * Turns paste progress into what the tray shows: shortened row labels with percentages, a ring
 * drawn as RGBA pixels, and PNG bytes for an icon file. The functions keep no state between calls
 * and use no GTK, so the tray's painter thread can call them.
 */
#include "desktop/app/tray_ring.h"

#include <png.h>

#include <cmath>

namespace qv::desktop {

std::vector<PasteRow> truncate_with_ellipsis(const std::vector<PasteItem>& items) {
  std::vector<PasteRow> rows;
  rows.reserve(items.size());
  for (const auto& it : items) {
    // Count Unicode scalar values: every byte that does not continue a sequence.
    std::size_t chars = 0, cut = std::string::npos;
    for (std::size_t i = 0; i < it.name.size(); ++i) {
      if ((static_cast<unsigned char>(it.name[i]) & 0xC0) == 0x80) continue;
      // Byte offset where the 40th character starts. A 41-character name keeps 39 characters plus
      // the ellipsis, 40 in all; a name of exactly 40 stays whole.
      if (chars == 39) cut = i;
      ++chars;
    }
    PasteRow row;
    row.label = chars <= 40 ? it.name : it.name.substr(0, cut) + "\u2026";
    // Rounds down, so 2 of 3 bytes gives 66. Excess bytes are capped at 100, and an empty item
    // shows 0 instead of dividing by zero.
    row.percent = it.size == 0 ? 0 : static_cast<unsigned>(std::min(it.bytes_done, it.size) * 100 / it.size);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string paste_row_text(const PasteRow& row) { return row.label + " \u2014 " + std::to_string(row.percent) + "%"; }

std::vector<std::uint8_t> draw_progress_ring(unsigned percent) {
  constexpr float kTwoPi = 6.2831855f;
  std::vector<std::uint8_t> px(static_cast<std::size_t>(kRingSize) * kRingSize * 4, 0);
  const float end = static_cast<float>(std::min(percent, 100u)) / 100.0f * kTwoPi;
  for (int row = 0; row < kRingSize; ++row) {
    for (int col = 0; col < kRingSize; ++col) {
      int filled = 0, track = 0;
      // Four samples per pixel smooth the ring's edges. Those outside radii 13.5 to 19 around (22,
      // 22) count as neither filled nor track.
      for (float dy : {-0.25f, 0.25f}) {
        for (float dx : {-0.25f, 0.25f}) {
          const float x = static_cast<float>(col) + 0.5f + dx - 22.0f;
          const float y = static_cast<float>(row) + 0.5f + dy - 22.0f;
          const float r = std::sqrt(x * x + y * y);
          if (r < 13.5f || r > 19.0f) continue;
          // With these arguments the angle is 0 at the top and grows clockwise, so 25 percent
          // fills the upper right quarter.
          float angle = std::atan2(x, -y);
          if (angle < 0.0f) angle += kTwoPi;
          if (angle <= end) ++filled;
          else ++track;
        }
      }
      if (filled + track == 0) continue;
      std::uint8_t* p = &px[(static_cast<std::size_t>(row) * kRingSize + col) * 4];
      p[0] = p[1] = p[2] = 180;
      // The grey is constant and alpha carries the coverage: four filled samples give 255, four
      // track samples 70, two filled and one track (510 + 70) / 4 = 145.
      const float alpha = std::round(static_cast<float>(255 * filled + 70 * track) / 4.0f);
      p[3] = static_cast<std::uint8_t>(std::min(alpha, 255.0f));
    }
  }
  return px;
}

Result<std::vector<std::uint8_t>> encode_png_rgba(const std::vector<std::uint8_t>& rgba, int width, int height) {
  // The encoder is told of tightly packed rows (stride 0) and reads width * height * 4 bytes, so a
  // shorter buffer would be read past its end.
  if (width <= 0 || height <= 0 || rgba.size() != static_cast<std::size_t>(width) * height * 4)
    return fail(ErrorKind::InvalidArgument, "png: the pixels do not fill the image");
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no output buffer this call only reports the size needed; the second call writes the
  // image.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr))
    return fail(ErrorKind::Internal, std::string("png: ") + image.message);
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, rgba.data(), 0, nullptr))
    return fail(ErrorKind::Internal, std::string("png: ") + image.message);
  out.resize(size);
  return out;
}

}  // namespace qv::desktop
