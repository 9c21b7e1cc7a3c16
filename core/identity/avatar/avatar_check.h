// Turning the user's avatar choice into the avatar value that is stored and
// synced: a preset id becomes "preset:" + id, a chosen picture becomes "img:" +
// the standard base64 of a small square baseline JPEG. Both forms are at most
// kAvatarValueMaxBytes long (avatar_limits.h). Storing and syncing the value
// is the caller's business.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/domain/error.h"
#include "core/ports/file_access_port.h"

namespace qv::identity {

// "preset:" + `id` when `id` is 1 to 64 bytes of a-z, 0-9 and "-"; nothing is
// normalised (no case folding, no trimming). Otherwise InvalidArgument
// "avatar preset id must match [a-z0-9-]{1,64}, got {}" with the id as a
// quoted, escaped literal. Pure.
Result<std::string> check_avatar_preset(std::string_view id);

// The image-form avatar value for the picture at `path`, read through `files`
// (one stat, one read; nothing is written, the file is never changed). The
// format comes from the content, not the name; the centred square of the image
// is resized to 96, 80 or 64 pixels a side and encoded at JPEG quality 75, 60,
// 45 or 30, and the first step in that order whose value fits is taken. A
// large JPEG is decoded at a reduced DCT scale that keeps at least 384 pixels
// on its shorter side before the resize; the limits below apply to its full size.
//
// Errors: Io "avatar image {path}: {port's text}" when stat or read fails;
// every refusal of the content is InvalidArgument:
//   "avatar image is {size} bytes; max 33554432"   (by stat, or by the content read)
//   "avatar image is empty"
//   "avatar image not a decodable JPEG/PNG: {why}" (another format, a broken
//       file, wider or taller than 16384 pixels, over the decoder's 512 MiB)
//   "avatar image has no pixels"
//   "avatar jpeg encode: {why}"
//   "avatar image does not fit 4090 bytes even at 64px/quality 30"
//
// Blocks on the file read and on decoding (tens to hundreds of milliseconds
// for a large photograph): call it from a plain thread or the blocking pool.
Result<std::string> check_avatar_image(const FileAccessPort& files, const std::filesystem::path& path);

}  // namespace qv::identity
