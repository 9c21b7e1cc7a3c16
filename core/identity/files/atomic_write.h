// The atomic writer of the key store files. A file is written in full under a
// hidden temporary name in the same folder, flushed to stable storage, renamed
// over the target, and then the folder itself is flushed so the rename survives
// a power loss. Readers see either the old file or the new one, never a part.
//
// Blocks on the disk (two fsyncs): call from a plain or blocking thread. Safe
// from several threads at once for different targets; writers of the same
// target must agree among themselves on the order (the key store holds its
// save lock).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"

namespace qv::identity {

// The temporary name for `name` written now: "." + name + ".tmp." + process id
// + "." + the current time's sub-second nanoseconds.
std::string atomic_write_temp_name(std::string_view name);

// Writes `bytes` as folder/name, mode 0600. A stale file of the temporary name
// is removed first. Errors (Keystore): "write temp: {}" when the temporary file
// cannot be created, written or flushed; "rename: {}" when it cannot replace
// the target. On either failure the temporary file is removed and the old
// target is untouched. A failed flush of the folder after the rename is logged
// and not returned: the new file is already in place.
Status write_file_atomic(const std::filesystem::path& folder, std::string_view name, crypto::ByteView bytes);

}  // namespace qv::identity
