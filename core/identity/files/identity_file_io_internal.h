// Private to the identity files: whole-file replacement over POSIX, reporting
// the operating system's errno so each caller can wrap it in its own fixed
// texts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
#include "core/platform/posix/errno_text.h"

namespace qv::identity::files {

// The operating system's description of `err` ("No such file or directory").
using platform::errno_text;

// The texts a writer reports; each "{}" is the system error.
struct WriteTexts {
  std::string_view create;  // opening the temporary file
  std::string_view write;
  std::string_view fsync;
  std::string_view rename;
};

// Replaces `folder`/`name` by `bytes` through the core's one atomic writer
// (platform::write_atomic): every failure is Io with the matching text, the
// target untouched and no temporary file left. A failed flush of the folder
// after the rename is only logged: the new file is already in place, and
// reporting it would leave the caller's memory behind the disk. Blocks on
// disk I/O.
Status replace_file(const std::filesystem::path& folder, std::string_view name, crypto::ByteView bytes,
                    const WriteTexts& texts);

// Flushes the folder's entry table to stable storage; errno on failure.
int sync_folder(const std::filesystem::path& folder);

}  // namespace qv::identity::files
