// Decoding the user's picture: the format is told from the content's leading
// bytes, never from the file name, and each decoder refuses an image that
// breaks the limits before it decodes any pixel.
#pragma once

#include <cstdint>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/identity/avatar/raster_internal.h"

namespace qv::identity {

enum class ImageFormat : std::uint8_t { Jpeg, Png, Other };

ImageFormat sniff_image_format(crypto::ByteView content);

// Decodes a JPEG or PNG to grey or RGB. When `min_short_side` is not 0, a
// JPEG may come out reduced by libjpeg's DCT-domain scaling (by 1/8 to 7/8) to
// the smallest size whose shorter side still has `min_short_side` pixels; this
// skips most of the work of a photograph that is only wanted small. Limits
// always apply to the full size, so what is refused does not depend on it. Alpha is dropped, not composited:
// transparent pixels keep the colour values stored under them. Gamma and
// colour profiles are ignored (the stored values are taken as they are).
//
// Errors: InvalidArgument whose text is the decoder's description ("image
// format not recognised", a libpng or libjpeg message, a limit refusal). Pure;
// safe from any thread.
Result<Raster> decode_image(crypto::ByteView content, const DecodeLimits& limits, std::uint32_t min_short_side = 0);

Result<Raster> decode_png(crypto::ByteView content, const DecodeLimits& limits);
Result<Raster> decode_jpeg(crypto::ByteView content, const DecodeLimits& limits, std::uint32_t min_short_side = 0);

// The refusal (text only) for an image of the given size and decoded bytes
// per pixel, or an empty text when it is within `limits`.
std::string decode_limit_refusal(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel,
                                 const DecodeLimits& limits);

}  // namespace qv::identity
