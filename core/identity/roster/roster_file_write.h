// The durable replacement of roster.bin: the bytes go to a fresh temporary
// file beside the target, reach stable storage, and are renamed over the
// target, whose folder is then flushed so the rename itself survives a power
// loss. A reader sees the old file or the new one, never a mix.
#pragma once

#include <filesystem>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"

namespace qv::identity {

// Replaces `target` with `bytes` (mode 0600) through the core's atomic
// writer. Fails with Io:
//   "write roster: {why}"     creating, writing, syncing or closing the
//                             temporary file
//   "rename roster: {why}"    the rename
// On either the temporary file is removed and `target` is untouched.
// Blocks on the disk; callable from any thread, but callers serialise writes
// of one target themselves.
Status write_roster_file_atomic(const std::filesystem::path& target, crypto::ByteView bytes);

}  // namespace qv::identity
