// Private to the identity code: the durable replacement of a whole store file
// (roster.bin, rotations.bin) through the core's one atomic writer
// (platform::write_atomic), with each store's own failure texts.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"

namespace qv::identity::detail {

// What a replacement reports when it fails, each followed by ": {why}".
struct FileReplaceTexts {
  std::string_view write;   // removing a stale temporary file, creating, writing, syncing or closing it
  std::string_view rename;  // the rename onto the target
};

// Replaces `target` with `bytes` (mode 0600). Fails with Io and the matching
// text of `texts`; the temporary file is then removed and `target` is
// untouched. A failed folder flush after the rename is only logged by the
// writer. Blocks on the disk; callers order writes of one target themselves.
Status replace_store_file(const std::filesystem::path& target, crypto::ByteView bytes, const FileReplaceTexts& texts);

}  // namespace qv::identity::detail
