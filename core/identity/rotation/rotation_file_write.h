// The durable replacement of rotations.bin: the bytes go to a fresh temporary
// file beside the target, reach stable storage and are renamed over it, so a
// reader sees the old file or the new one, never a mix.
#pragma once

#include <filesystem>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"

namespace qv::identity {

// Replaces `target` with `bytes` (mode 0600) through the core's atomic
// writer, which also flushes the folder (a failed flush is only logged).
// Fails with Io:
//   "write rotations: {why}"   creating, writing, syncing or closing the
//                              temporary file
//   "rename rotations: {why}"  the rename
// On either failure the temporary file is removed and `target` is untouched.
// Blocks on the disk; callers order writes of one target themselves.
Status write_rotation_file_atomic(const std::filesystem::path& target, crypto::ByteView bytes);

}  // namespace qv::identity
