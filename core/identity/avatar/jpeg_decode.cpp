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
  jpeg_calc_output_dimensions(&c.info);
  c.refusal = decode_limit_refusal(c.info.output_width, c.info.output_height,
                                   static_cast<std::uint64_t>(c.info.output_components), c.limits);
  if (!c.refusal.empty()) return false;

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

Result<Raster> decode_jpeg(crypto::ByteView content, const DecodeLimits& limits) {
  JpegDecodeContext c;
  c.content = content;
  c.limits = limits;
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
