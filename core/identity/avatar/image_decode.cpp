/*
 * Chooses a decoder from the content's leading bytes and words the refusal of an image that is too
 * large. Content matching neither signature is refused before any decoder runs. The size check is
 * plain arithmetic on the dimensions, so a decoder can call it before it allocates pixels.
 */
#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>

#include "core/identity/avatar/image_decode_internal.h"

namespace qv::identity {
namespace {

constexpr std::array<std::uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
constexpr std::array<std::uint8_t, 3> kJpegSoi = {0xff, 0xd8, 0xff};

template <std::size_t N>
bool starts_with(crypto::ByteView content, const std::array<std::uint8_t, N>& magic) {
  // The size test comes first, so short or empty content is never read past its end.
  return content.size() >= N && std::equal(magic.begin(), magic.end(), content.begin());
}

}  // namespace

ImageFormat sniff_image_format(crypto::ByteView content) {
  if (starts_with(content, kPngSignature)) return ImageFormat::Png;
  if (starts_with(content, kJpegSoi)) return ImageFormat::Jpeg;
  return ImageFormat::Other;
}

Result<Raster> decode_image(crypto::ByteView content, const DecodeLimits& limits, std::uint32_t min_short_side) {
  switch (sniff_image_format(content)) {
    case ImageFormat::Jpeg:
      return decode_jpeg(content, limits, min_short_side);
    case ImageFormat::Png:
      // PNG takes no `min_short_side`: it comes out at full size.
      return decode_png(content, limits);
    case ImageFormat::Other:
      return fail(ErrorKind::InvalidArgument, "image format not recognised (JPEG and PNG only)");
  }
  return fail(ErrorKind::Internal, "unknown image format");
}

std::string decode_limit_refusal(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel,
                                 const DecodeLimits& limits) {
  if (width > limits.max_side || height > limits.max_side) {
    return fmt::format("image is {}x{} pixels; max {} a side", width, height, limits.max_side);
  }
  // Both sides fit in 32 bits here, so their product fits in 64.
  const std::uint64_t pixels = width * height;
  // Dividing the budget avoids overflow in the product. At 3 bytes per pixel, a budget of 29999
  // allows 9999 pixels, so 100x100 is refused; 30000 allows it.
  if (bytes_per_pixel != 0 && pixels > limits.budget_bytes / bytes_per_pixel) {
    return fmt::format("image of {}x{} pixels needs more than the decoder budget of {} bytes", width, height,
                       limits.budget_bytes);
  }
  return {};
}

}  // namespace qv::identity
