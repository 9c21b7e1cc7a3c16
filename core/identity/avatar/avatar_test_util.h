// Test images written with libpng and libjpeg themselves, and a look inside
// the JPEG the avatar check produced. Test-only; header so that it stays out
// of the library.
#pragma once

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "core/domain/crypto/bytes.h"
#include "core/identity/avatar/jpeg_error_internal.h"

namespace qv::identity::test {

// Samples lie row by row without padding, so pixel (x, y) starts at byte (y * width + x) *
// channels. The encoders below take `pixels` to hold width * height * channels bytes and do not
// check it.
struct TestImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 0;  // PNG: 1 grey, 2 grey+alpha, 3 RGB, 4 RGBA; JPEG: 1, 3, or 4 (CMYK)
  std::vector<std::uint8_t> pixels;
};

using PixelFn = std::function<void(std::uint32_t x, std::uint32_t y, std::uint8_t* px)>;

// Calls `fn` once per pixel, row by row, with a pointer to that pixel's first sample. In a 3x2 RGB
// image, pixel (1, 1) starts at byte (1 * 3 + 1) * 3 = 12. Samples start at zero, so `fn` may
// leave some unset, but it must not write more than `channels` bytes.
inline TestImage make_image(std::uint32_t w, std::uint32_t h, std::uint32_t channels, const PixelFn& fn) {
  TestImage img{w, h, channels, std::vector<std::uint8_t>(std::size_t{w} * h * channels)};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) fn(x, y, &img.pixels[(std::size_t{y} * w + x) * channels]);
  }
  return img;
}

// The length of `value` is the channel count: {77, 0} gives grey with alpha, {1, 2, 3} gives RGB.
inline TestImage solid(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> value) {
  return make_image(w, h, static_cast<std::uint32_t>(value.size()),
                    [&](std::uint32_t, std::uint32_t, std::uint8_t* px) { std::copy(value.begin(), value.end(), px); });
}

namespace detail {
// libpng hands over its output in pieces; each goes to the end of the Bytes registered with
// png_set_write_fn.
inline void png_append(png_structp png, png_bytep data, png_size_t n) {
  auto* out = static_cast<crypto::Bytes*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + n);
}
// Nothing is buffered here, but a null flush callback would make libpng use its default, which
// treats the io pointer as a FILE.
inline void png_flush(png_structp) {}
}  // namespace detail

// A PNG of `img`. With a palette, `img` holds one index per pixel and `trns`
// gives the palette entries' alpha.
struct PngOptions {
  bool interlace = false;
  // When not empty, this decides the colour type whatever `channels` says; the image must then
  // have 1 channel.
  std::vector<png_color> palette;
  // Used only with a palette. It may be shorter than the palette; entries beyond it are opaque.
  std::vector<png_byte> trns;
};

inline crypto::Bytes encode_png(const TestImage& img, const PngOptions& opt = {}) {
  crypto::Bytes out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // With no error callbacks given, libpng's default handler jumps back here. The caller then gets
  // empty bytes and a recorded test failure.
  if (setjmp(png_jmpbuf(png)) != 0) {
    png_destroy_write_struct(&png, &info);
    ADD_FAILURE() << "libpng could not write the test image";
    return {};
  }
  png_set_write_fn(png, &out, detail::png_append, detail::png_flush);
  int type = PNG_COLOR_TYPE_GRAY;
  // Tested before the channel count, since a palette image has one channel and would otherwise be
  // written as grey.
  if (!opt.palette.empty()) {
    type = PNG_COLOR_TYPE_PALETTE;
  } else if (img.channels == 2) {
    type = PNG_COLOR_TYPE_GRAY_ALPHA;
  } else if (img.channels == 3) {
    type = PNG_COLOR_TYPE_RGB;
  } else if (img.channels == 4) {
    type = PNG_COLOR_TYPE_RGB_ALPHA;
  }
  png_set_IHDR(png, info, img.width, img.height, 8, type,
               opt.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!opt.palette.empty()) {
    png_set_PLTE(png, info, opt.palette.data(), static_cast<int>(opt.palette.size()));
    if (!opt.trns.empty()) png_set_tRNS(png, info, opt.trns.data(), static_cast<int>(opt.trns.size()), nullptr);
  }
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  if (opt.interlace) png_set_interlace_handling(png);
  std::vector<png_bytep> rows(img.height);
  for (std::uint32_t y = 0; y < img.height; ++y) {
    // The rows point into `img` itself; libpng's signature wants non-const rows.
    rows[y] = const_cast<png_bytep>(img.pixels.data() + std::size_t{y} * img.width * img.channels);
  }
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A JPEG of `img` (1, 3 or 4 channels: grey, RGB, CMYK), as a camera would
// write it (default settings, 4:2:0 for colour).
inline crypto::Bytes encode_jpeg(const TestImage& img, int quality = 90) {
  jpeg_compress_struct info{};
  JpegErrorTrap trap;
  info.err = install_jpeg_error_trap(trap);
  // Null and 0 make libjpeg malloc the buffer itself, so it is released with std::free; destroying
  // the compressor does not release it.
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  if (setjmp(trap.jump) != 0) {
    jpeg_destroy_compress(&info);
    std::free(buf);
    ADD_FAILURE() << "libjpeg could not write the test image: " << trap.message;
    return {};
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &buf, &size);
  info.image_width = img.width;
  info.image_height = img.height;
  info.input_components = static_cast<int>(img.channels);
  // Must be set before jpeg_set_defaults, which picks the file's colour space from it.
  info.in_color_space = img.channels == 1 ? JCS_GRAYSCALE : img.channels == 3 ? JCS_RGB : JCS_CMYK;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  while (info.next_scanline < info.image_height) {
    auto* row = const_cast<JSAMPLE*>(img.pixels.data() + std::size_t{info.next_scanline} * img.width * img.channels);
    jpeg_write_scanlines(&info, &row, 1);
  }
  // Writes out what is still pending and sets the final `buf` and `size`, so the copy below has to
  // come after it.
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  crypto::Bytes out(buf, buf + size);
  std::free(buf);
  return out;
}

// What the avatar's JPEG says about itself.
struct JpegFacts {
  bool ok = false;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int components = 0;
  // Starts as true so that facts from a failed decode cannot pass for a baseline image.
  bool progressive = true;
  bool jfif = false;
  bool full_resolution_chroma = false;  // every component sampled 1x1
  int luma_dc_quant = 0;                // first luminance table entry: tells the quality
  std::vector<std::uint8_t> rgb;
};

inline JpegFacts inspect_jpeg(crypto::ByteView data) {
  JpegFacts f;
  jpeg_decompress_struct info{};
  JpegErrorTrap trap;
  info.err = install_jpeg_error_trap(trap);
  if (setjmp(trap.jump) != 0) {
    jpeg_destroy_decompress(&info);
    ADD_FAILURE() << "avatar JPEG does not decode: " << trap.message;
    // Fresh facts, not the partly filled `f`, so `ok` is false and no header value leaks into the
    // result.
    return JpegFacts{};
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, data.data(), static_cast<unsigned long>(data.size()));
  jpeg_read_header(&info, TRUE);
  f.width = info.image_width;
  f.height = info.image_height;
  f.components = info.num_components;
  f.progressive = info.progressive_mode != 0;
  f.jfif = info.saw_JFIF_marker != 0;
  f.full_resolution_chroma = true;
  for (int i = 0; i < info.num_components; ++i) {
    // One component with another factor is enough to clear the flag, as the 2x2 luma of 4:2:0
    // does.
    f.full_resolution_chroma &= info.comp_info[i].h_samp_factor == 1 && info.comp_info[i].v_samp_factor == 1;
  }
  // The standard table starts with 16, which libjpeg scales by quality: 75 halves it to 8, and 30
  // gives 27.
  f.luma_dc_quant = info.quant_tbl_ptrs[0] != nullptr ? info.quant_tbl_ptrs[0]->quantval[0] : 0;
  // jpeg_read_header sets a default output space, so this comes after it and before the start.
  // Grey images are expanded too, hence 3 bytes per pixel below.
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  f.rgb.resize(std::size_t{info.output_width} * info.output_height * 3);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = f.rgb.data() + std::size_t{info.output_scanline} * info.output_width * 3;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  f.ok = true;
  return f;
}

}  // namespace qv::identity::test
