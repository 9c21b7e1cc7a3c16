// Resampling with a Lanczos filter of 3 lobes, the filter of the avatar's
// downscale from a photograph to a few dozen pixels.
#pragma once

#include <cstdint>

#include "core/identity/avatar/raster_internal.h"

namespace qv::identity {

// A rectangle of a raster, in pixels; it lies inside the raster.
struct PixelRect {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// The part `area` of `src` (non-empty) resized to `out_width` x `out_height`
// (both at least 1), with the same channels. Separable: columns first, then
// rows. When shrinking, the filter widens with the scale so every source pixel
// contributes; edges are handled by renormalising the weights that fall inside
// the area. Samples round to the nearest value and clamp to 0..255 (the
// filter's negative lobes can overshoot). Pure; safe from any thread.
Raster lanczos3_resize(const Raster& src, const PixelRect& area, std::uint32_t out_width, std::uint32_t out_height);

// `src` with grey samples repeated into R, G and B; RGB comes back as it is.
Raster to_rgb(Raster src);

}  // namespace qv::identity
