#include <algorithm>
#include <new>
#include <string>

#include "core/identity/avatar/image_decode_internal.h"
#include "core/identity/avatar/jpeg_error_internal.h"

namespace qv::identity {
namespace {

// Everything the guarded steps touch after their setjmp (see jpeg_error_internal.h).
struct JpegDecodeContext {
  JpegErrorTrap trap;
  jpeg_decompress_struct info{};
  bool created = false;
  crypto::ByteView content;
  DecodeLimits limits;
  std::uint32_t min_short_side = 0;
  Raster out;

  ~JpegDecodeContext() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

// The libjpeg calls run in guarded steps, each arming the trap with its own
// setjmp; anything that allocates C++ objects (texts, the pixel buffer)
// happens between the steps, never under a setjmp. Each step gives false
// with trap.message set when libjpeg failed.

bool read_header(JpegDecodeContext& c) {
  if (setjmp(c.trap.jump) != 0) return false;
  jpeg_create_decompress(&c.info);
  c.created = true;
  // libjpeg's own working memory (coefficient buffers of progressive images)
  // stays within the budget too; beyond it libjpeg fails, having no backing store.
  c.info.mem->max_memory_to_use = static_cast<long>(c.limits.budget_bytes);
  jpeg_mem_src(&c.info, c.content.data(), static_cast<unsigned long>(c.content.size()));
  jpeg_read_header(&c.info, TRUE);
  return true;
}

bool start(JpegDecodeContext& c) {
  if (setjmp(c.trap.jump) != 0) return false;
  jpeg_start_decompress(&c.info);
  return true;
}

bool read_pixels(JpegDecodeContext& c) {
  if (setjmp(c.trap.jump) != 0) return false;
  while (c.info.output_scanline < c.info.output_height) {
    JSAMPROW row = c.out.pixels.data() + std::size_t{c.info.output_scanline} * c.out.row_bytes();
    jpeg_read_scanlines(&c.info, &row, 1);
  }
  jpeg_finish_decompress(&c.info);
  return true;
}

// libjpeg scales each side by scale_num / 8, rounding up; the smallest
// scale that keeps the shorter side at `min_short_side`, else full size.
unsigned scale_num_for(std::uint64_t short_side, std::uint32_t min_short_side) {
  unsigned num = 1;
  while (num < 8 && (short_side * num + 7) / 8 < min_short_side) ++num;
  return num;
}

Result<Raster> run_decode(JpegDecodeContext& c) {
  const auto libjpeg_error = [&] { return fail(ErrorKind::InvalidArgument, std::string(c.trap.message)); };
  c.info.err = install_jpeg_error_trap(c.trap);
  if (!read_header(c)) return libjpeg_error();

  switch (c.info.jpeg_color_space) {
    case JCS_GRAYSCALE:
      c.info.out_color_space = JCS_GRAYSCALE;
      break;
    case JCS_YCbCr:
    case JCS_RGB:
      c.info.out_color_space = JCS_RGB;
      break;
    default:
      return fail(ErrorKind::InvalidArgument, "unsupported JPEG colour space (only greyscale, YCbCr and RGB)");
  }
  std::string refusal = decode_limit_refusal(c.info.image_width, c.info.image_height,
                                             c.info.out_color_space == JCS_GRAYSCALE ? 1 : 3, c.limits);
  if (!refusal.empty()) return fail(ErrorKind::InvalidArgument, std::move(refusal));
  if (c.min_short_side > 0) {
    c.info.scale_num = scale_num_for(std::min(c.info.image_width, c.info.image_height), c.min_short_side);
    c.info.scale_denom = 8;
  }

  if (!start(c)) return libjpeg_error();
  c.out.width = c.info.output_width;
  c.out.height = c.info.output_height;
  c.out.channels = static_cast<std::uint32_t>(c.info.output_components);
  c.out.pixels.resize(c.out.row_bytes() * c.out.height);
  if (!read_pixels(c)) return libjpeg_error();
  return std::move(c.out);
}

}  // namespace

Result<Raster> decode_jpeg(crypto::ByteView content, const DecodeLimits& limits, std::uint32_t min_short_side) {
  JpegDecodeContext c;
  c.content = content;
  c.limits = limits;
  c.min_short_side = min_short_side;
  try {
    return run_decode(c);
  } catch (const std::bad_alloc&) {
    return fail(ErrorKind::InvalidArgument, "out of memory decoding JPEG");
  }
}

}  // namespace qv::identity
