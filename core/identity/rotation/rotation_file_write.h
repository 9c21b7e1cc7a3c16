// The durable replacement of rotations.bin: the bytes go to a fresh temporary
// file beside the target, reach stable storage and are renamed over it, so a
// reader sees the old file or the new one, never a mix.
#pragma once

#include <filesystem>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"

namespace qv::identity {

// Replaces `target` with `bytes` through the temporary file `temp` (same
// folder): a file left at `temp` is removed (a missing one is no error), the
// temporary file is created new and exclusively, write-only, mode 0600,
// written whole, fsynced, closed and renamed onto `target`; then the folder is
// flushed so the rename survives a power loss (a failed flush is logged as a
// warning, since the new file is already in place). Fails with Io:
//   "write rotations: {why}"   removing the stale file, creating, writing,
//                              syncing or closing the temporary file
//   "rename rotations: {why}"  the rename
// On either failure the temporary file is removed and `target` is untouched.
// Blocks on the disk; callers order writes of one target themselves.
Status write_rotation_file_atomic(const std::filesystem::path& target, const std::filesystem::path& temp,
                                  crypto::ByteView bytes);

}  // namespace qv::identity
