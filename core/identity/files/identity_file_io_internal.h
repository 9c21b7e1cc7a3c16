// Private to the identity files: whole-file replacement over POSIX, reporting
// the operating system's errno so each caller can wrap it in its own fixed
// texts.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"

namespace qv::identity::files {

// The operating system's description of `err` ("No such file or directory").
std::string errno_text(int err);

// The texts a writer reports; each "{}" is the system error.
struct WriteTexts {
  std::string_view create;  // opening the temporary file
  std::string_view write;
  std::string_view fsync;
  std::string_view rename;
  std::string_view sync_dir;  // opening or flushing the folder
};

// Replaces `folder`/`name` by `bytes`: removes a stale temporary file of the
// name "{name}.tmp.{pid}", creates it new (write-only, 0600), writes, flushes
// to stable storage, closes, renames it over the target and flushes the
// folder. Every failure is Io with the matching text. On a failure before the
// rename the target is untouched and the temporary file may stay behind (the
// next write removes it). Blocks on disk I/O.
Status replace_file(const std::filesystem::path& folder, std::string_view name, crypto::ByteView bytes,
                    const WriteTexts& texts);

// Flushes the folder's entry table to stable storage; errno on failure.
int sync_folder(const std::filesystem::path& folder);

}  // namespace qv::identity::files
