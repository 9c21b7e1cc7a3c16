#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/identity/avatar/image_decode_internal.h"

namespace qv::identity {
namespace {

// Everything the guarded steps touch after their setjmp: libpng's error
// path longjmps back into them, so their state lives here, not in locals.
struct PngDecodeContext {
  png_structp png = nullptr;
  png_infop info = nullptr;
  crypto::ByteView content;
  std::size_t offset = 0;
  DecodeLimits limits;
  char message[200] = {};  // libpng's error, copied without allocating
  std::vector<png_bytep> rows;
  Raster out;

  ~PngDecodeContext() {
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  }
};

PngDecodeContext& context_of(png_structp png) { return *static_cast<PngDecodeContext*>(png_get_error_ptr(png)); }

[[noreturn]] void on_error(png_structp png, png_const_charp message) {
  PngDecodeContext& c = context_of(png);
  std::strncpy(c.message, message != nullptr ? message : "unknown libpng error", sizeof c.message - 1);
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void on_read(png_structp png, png_bytep data, png_size_t length) {
  auto& c = *static_cast<PngDecodeContext*>(png_get_io_ptr(png));
  if (c.content.size() - c.offset < length) png_error(png, "unexpected end of PNG data");
  std::memcpy(data, c.content.data() + c.offset, length);
  c.offset += length;
}

// The libpng calls run in guarded steps, each arming libpng's jump with its
// own setjmp; anything that allocates C++ objects (texts, the pixel buffer)
// happens between the steps, never under a setjmp. Each step gives false with
// message set when libpng failed.

// Reads everything before the pixels and sets up the conversion to 8-bit
// grey or RGB, whatever the stored form.
bool read_info(PngDecodeContext& c) {
  if (setjmp(png_jmpbuf(c.png)) != 0) return false;
  png_set_read_fn(c.png, &c, on_read);
  png_read_info(c.png, c.info);
  const int color_type = png_get_color_type(c.png, c.info);
  const int bit_depth = png_get_bit_depth(c.png, c.info);
  if (bit_depth == 16) png_set_strip_16(c.png);
  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(c.png);
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(c.png);
  png_set_strip_alpha(c.png);
  png_set_interlace_handling(c.png);
  png_read_update_info(c.png, c.info);
  return true;
}

bool read_pixels(PngDecodeContext& c) {
  if (setjmp(png_jmpbuf(c.png)) != 0) return false;
  png_read_image(c.png, c.rows.data());
  // The chunks after the image data carry nothing the avatar uses, so they
  // are not read.
  return true;
}

Result<Raster> run_decode(PngDecodeContext& c) {
  const auto libpng_error = [&] { return fail(ErrorKind::InvalidArgument, std::string(c.message)); };
  c.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &c, on_error, on_warning);
  if (c.png == nullptr) return fail(ErrorKind::InvalidArgument, "out of memory decoding PNG");
  c.info = png_create_info_struct(c.png);
  if (c.info == nullptr) return fail(ErrorKind::InvalidArgument, "out of memory decoding PNG");
  if (!read_info(c)) return libpng_error();

  const png_uint_32 width = png_get_image_width(c.png, c.info);
  const png_uint_32 height = png_get_image_height(c.png, c.info);
  const png_byte channels = png_get_channels(c.png, c.info);
  if ((channels != 1 && channels != 3) || png_get_bit_depth(c.png, c.info) != 8) {
    return fail(ErrorKind::InvalidArgument, "unsupported PNG pixel layout");
  }
  std::string refusal = decode_limit_refusal(width, height, channels, c.limits);
  if (!refusal.empty()) return fail(ErrorKind::InvalidArgument, std::move(refusal));

  c.out.width = width;
  c.out.height = height;
  c.out.channels = channels;
  c.out.pixels.resize(c.out.row_bytes() * height);
  c.rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) c.rows[y] = c.out.pixels.data() + std::size_t{y} * c.out.row_bytes();
  if (!read_pixels(c)) return libpng_error();
  return std::move(c.out);
}

}  // namespace

Result<Raster> decode_png(crypto::ByteView content, const DecodeLimits& limits) {
  PngDecodeContext c;
  c.content = content;
  c.limits = limits;
  try {
    return run_decode(c);
  } catch (const std::bad_alloc&) {
    return fail(ErrorKind::InvalidArgument, "out of memory decoding PNG");
  }
}

}  // namespace qv::identity
