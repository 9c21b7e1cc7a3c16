// Private to the identity code: the durable replacement of a whole store file
// (roster.bin, rotations.bin). The bytes go to a fresh temporary file beside
// the target, reach stable storage and are renamed over it, so a reader sees
// the old file or the new one, never a mix; then the folder is flushed so the
// rename survives a power loss.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"

namespace qv::identity::detail {

// What a replacement reports when it fails, each followed by ": {why}".
struct FileReplaceTexts {
  std::string_view write;   // removing a stale `temp`, creating, writing, syncing or closing it
  std::string_view rename;  // the rename onto the target
};

// Replaces `target` with `bytes` through the temporary file `temp` (same
// folder): a file left at `temp` is removed (a missing one is no error), the
// temporary file is created new and exclusively, write-only, mode 0600,
// written whole, fsynced, closed and renamed onto `target`; then the folder is
// flushed. Fails with Io and the matching text of `texts`; the temporary file
// is then removed and `target` is untouched. Otherwise gives 0, or the errno
// of the folder flush when that failed: the new file is in place, and the
// caller decides what the lost guarantee means. Blocks on the disk; callers
// order writes of one target themselves.
Result<int> replace_file_through_temp(const std::filesystem::path& target, const std::filesystem::path& temp,
                                      crypto::ByteView bytes, const FileReplaceTexts& texts);

}  // namespace qv::identity::detail
