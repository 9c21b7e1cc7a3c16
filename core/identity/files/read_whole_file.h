// Reads a file whole (an identity file, a store of the data folder). Blocks
// on the disk.
#pragma once

#include <expected>
#include <filesystem>

#include "core/domain/crypto/bytes.h"

namespace qv::identity {

// The file's bytes, or the errno of the failing open or read (ENOENT for a
// missing file).
std::expected<crypto::Bytes, int> read_whole_file(const std::filesystem::path& path);

}  // namespace qv::identity
