#include <algorithm>
#include <new>
#include <string>

#include "core/identity/avatar/image_decode_internal.h"
#include "core/identity/avatar/jpeg_error_internal.h"

namespace qv::identity {
namespace {

// Everything the guarded run touches after its setjmp (see jpeg_error_internal.h).
struct JpegDecodeContext {
  JpegErrorTrap trap;
  jpeg_decompress_struct info{};
  bool created = false;
  crypto::ByteView content;
  DecodeLimits limits;
  std::uint32_t min_short_side = 0;
  std::string refusal;  // set for refusals of our own, before returning false
  Raster out;

  ~JpegDecodeContext() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

// False with trap.message (libjpeg's error) or refusal set.
bool run_decode(JpegDecodeContext& c) {
  c.info.err = install_jpeg_error_trap(c.trap);
  if (setjmp(c.trap.jump) != 0) return false;
  jpeg_create_decompress(&c.info);
  c.created = true;
  // libjpeg's own working memory (coefficient buffers of progressive images)
  // stays within the budget too; beyond it libjpeg fails, having no backing store.
  c.info.mem->max_memory_to_use = static_cast<long>(c.limits.budget_bytes);
  jpeg_mem_src(&c.info, c.content.data(), static_cast<unsigned long>(c.content.size()));
  jpeg_read_header(&c.info, TRUE);

  switch (c.info.jpeg_color_space) {
    case JCS_GRAYSCALE:
      c.info.out_color_space = JCS_GRAYSCALE;
      break;
    case JCS_YCbCr:
    case JCS_RGB:
      c.info.out_color_space = JCS_RGB;
      break;
    default:
      c.refusal = "unsupported JPEG colour space (only greyscale, YCbCr and RGB)";
      return false;
  }
  c.refusal = decode_limit_refusal(c.info.image_width, c.info.image_height,
                                   c.info.out_color_space == JCS_GRAYSCALE ? 1 : 3, c.limits);
  if (!c.refusal.empty()) return false;

  if (c.min_short_side > 0) {
    // libjpeg scales by scale_num / 8, rounding each side up.
    const std::uint64_t short_side = std::min(c.info.image_width, c.info.image_height);
    unsigned num = 1;
    while (num < 8 && (short_side * num + 7) / 8 < c.min_short_side) ++num;
    c.info.scale_num = num;
    c.info.scale_denom = 8;
  }

  jpeg_start_decompress(&c.info);
  c.out.width = c.info.output_width;
  c.out.height = c.info.output_height;
  c.out.channels = static_cast<std::uint32_t>(c.info.output_components);
  c.out.pixels.resize(c.out.row_bytes() * c.out.height);
  while (c.info.output_scanline < c.info.output_height) {
    JSAMPROW row = c.out.pixels.data() + std::size_t{c.info.output_scanline} * c.out.row_bytes();
    jpeg_read_scanlines(&c.info, &row, 1);
  }
  jpeg_finish_decompress(&c.info);
  return true;
}

}  // namespace

Result<Raster> decode_jpeg(crypto::ByteView content, const DecodeLimits& limits, std::uint32_t min_short_side) {
  JpegDecodeContext c;
  c.content = content;
  c.limits = limits;
  c.min_short_side = min_short_side;
  try {
    if (!run_decode(c)) {
      return fail(ErrorKind::InvalidArgument, c.refusal.empty() ? std::string(c.trap.message) : c.refusal);
    }
  } catch (const std::bad_alloc&) {
    return fail(ErrorKind::InvalidArgument, "out of memory decoding JPEG");
  }
  return std::move(c.out);
}

}  // namespace qv::identity
