/*
 * Compresses an RGB raster to JPEG in memory. The entry point validates the raster, fills a
 * context and runs libjpeg under an error trap; a libjpeg failure jumps back into that run and
 * becomes an error value. The context owns the compressor and its output buffer and releases both
 * on every way out, so the result is copied first.
 */
#include <cstdlib>
#include <new>
#include <string>

#include "core/identity/avatar/jpeg_encode_internal.h"
#include "core/identity/avatar/jpeg_error_internal.h"

namespace qv::identity {
namespace {

// Everything the guarded run touches after its setjmp (see jpeg_error_internal.h).
struct JpegEncodeContext {
  JpegErrorTrap trap;
  jpeg_compress_struct info{};
  // Keeps the destructor from destroying a compressor that was never created.
  bool created = false;
  const Raster* rgb = nullptr;
  int quality = 0;
  unsigned char* buffer = nullptr;  // libjpeg's output, malloc'd by it
  unsigned long size = 0;

  ~JpegEncodeContext() {
    if (created) jpeg_destroy_compress(&info);
    std::free(buffer);
  }
};

bool run_encode(JpegEncodeContext& c) {
  c.info.err = install_jpeg_error_trap(c.trap);
  if (setjmp(c.trap.jump) != 0) return false;
  jpeg_create_compress(&c.info);
  c.created = true;
  jpeg_mem_dest(&c.info, &c.buffer, &c.size);
  c.info.image_width = c.rgb->width;
  c.info.image_height = c.rgb->height;
  c.info.input_components = 3;
  c.info.in_color_space = JCS_RGB;
  // Resets the parameters from the input colour space, so the settings below must follow it.
  jpeg_set_defaults(&c.info);
  // Baseline: table entries capped at 255.
  jpeg_set_quality(&c.info, c.quality, TRUE);
  c.info.write_JFIF_header = TRUE;
  c.info.optimize_coding = FALSE;
  for (int i = 0; i < c.info.num_components; ++i) {
    // The colour defaults would halve chroma in both directions; 1x1 everywhere keeps it whole.
    c.info.comp_info[i].h_samp_factor = 1;
    c.info.comp_info[i].v_samp_factor = 1;
  }
  jpeg_start_compress(&c.info, TRUE);
  while (c.info.next_scanline < c.info.image_height) {
    // libjpeg takes non-const rows but only reads them.
    auto* row = const_cast<JSAMPLE*>(c.rgb->pixels.data() + std::size_t{c.info.next_scanline} * c.rgb->row_bytes());
    jpeg_write_scanlines(&c.info, &row, 1);
  }
  jpeg_finish_compress(&c.info);
  return true;
}

}  // namespace

Result<crypto::Bytes> encode_baseline_jpeg(const Raster& rgb, int quality) {
  // The exact size match keeps the row pointers in run_encode inside `pixels`.
  if (rgb.channels != 3 || rgb.width == 0 || rgb.height == 0 ||
      rgb.pixels.size() != rgb.row_bytes() * rgb.height) {
    return fail(ErrorKind::InvalidArgument, "encoder needs a non-empty RGB image");
  }
  JpegEncodeContext c;
  c.rgb = &rgb;
  c.quality = quality;
  try {
    if (!run_encode(c)) return fail(ErrorKind::InvalidArgument, std::string(c.trap.message));
    // This copy can throw bad_alloc; libjpeg's own allocation failures arrive through the trap
    // instead.
    return crypto::Bytes(c.buffer, c.buffer + c.size);
  } catch (const std::bad_alloc&) {
    return fail(ErrorKind::InvalidArgument, "out of memory encoding JPEG");
  }
}

}  // namespace qv::identity
