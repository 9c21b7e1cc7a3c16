#include "core/identity/avatar/avatar_check.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/domain/crypto/base64.h"
#include "core/domain/utf8.h"
#include "core/identity/avatar/avatar_limits.h"
#include "core/identity/avatar/image_decode_internal.h"
#include "core/identity/avatar/jpeg_encode_internal.h"
#include "core/identity/avatar/lanczos_resize_internal.h"

namespace qv::identity {
namespace {

// A large JPEG is decoded at a reduced scale (libjpeg's DCT-domain scaling)
// whose shorter side keeps at least four times the largest avatar side, so the
// Lanczos filter still does a real reduction from plenty of detail, while a
// 24-megapixel photograph costs a fraction of a full decode and its memory.
constexpr std::uint32_t kJpegPrescaleMinSide = 4 * kAvatarSides.front();

bool is_preset_byte(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// `s` in double quotes with quotes, backslashes and control characters
// escaped, so a refused id shows exactly what was sent (blanks included).
// Ill-formed UTF-8 becomes U+FFFD first: the text ends up in JSON.
std::string quoted_literal(std::string_view s) {
  const std::string text = to_valid_utf8(s);
  std::string out = "\"";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::unexpected<QvError> too_large(std::uint64_t size) {
  return fail(ErrorKind::InvalidArgument, fmt::format("avatar image is {} bytes; max {}", size, kAvatarFileMaxBytes));
}

}  // namespace

Result<std::string> check_avatar_preset(std::string_view id) {
  if (id.empty() || id.size() > kAvatarPresetIdMaxBytes || !std::ranges::all_of(id, is_preset_byte)) {
    return fail(ErrorKind::InvalidArgument,
                fmt::format("avatar preset id must match [a-z0-9-]{{1,64}}, got {}", quoted_literal(id)));
  }
  return std::string(kAvatarPresetPrefix) + std::string(id);
}

Result<std::string> check_avatar_image(const FileAccessPort& files, const std::filesystem::path& path) {
  const auto io_error = [&](const QvError& e) {
    return fail(ErrorKind::Io, fmt::format("avatar image {}: {}", path.string(), e.text));
  };

  const Result<FileStat> st = files.stat(path);
  if (!st) return io_error(st.error());
  if (st->size > kAvatarFileMaxBytes) return too_large(st->size);

  // The file may have changed since stat, so the content is checked again.
  const Result<crypto::Bytes> content = files.read(path);
  if (!content) return io_error(content.error());
  if (content->empty()) return fail(ErrorKind::InvalidArgument, "avatar image is empty");
  if (content->size() > kAvatarFileMaxBytes) return too_large(content->size());

  const Result<Raster> image =
      decode_image(*content, DecodeLimits{.max_side = kAvatarDecodeMaxSide, .budget_bytes = kAvatarDecodeBudgetBytes},
                   kJpegPrescaleMinSide);
  if (!image) {
    return fail(ErrorKind::InvalidArgument, fmt::format("avatar image not a decodable JPEG/PNG: {}", image.error().text));
  }
  if (image->width == 0 || image->height == 0) return fail(ErrorKind::InvalidArgument, "avatar image has no pixels");

  const std::uint32_t side = std::min(image->width, image->height);
  const PixelRect square{.x = (image->width - side) / 2, .y = (image->height - side) / 2, .width = side, .height = side};

  for (const std::uint32_t out_side : kAvatarSides) {
    const Raster small = to_rgb(lanczos3_resize(*image, square, out_side, out_side));
    for (const int quality : kAvatarJpegQualities) {
      const Result<crypto::Bytes> jpeg = encode_baseline_jpeg(small, quality);
      if (!jpeg) return fail(ErrorKind::InvalidArgument, fmt::format("avatar jpeg encode: {}", jpeg.error().text));
      std::string value = std::string(kAvatarImagePrefix) + crypto::base64_encode(*jpeg);
      if (value.size() <= kAvatarValueMaxBytes) return value;
    }
  }
  return fail(ErrorKind::InvalidArgument,
              fmt::format("avatar image does not fit {} bytes even at {}px/quality {}", kAvatarValueMaxBytes,
                          kAvatarSides.back(), kAvatarJpegQualities.back()));
}

}  // namespace qv::identity
