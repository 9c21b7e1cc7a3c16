// The last step of writing a received file: moving it to its final name.
#pragma once

#include <filesystem>

#include "core/domain/error.h"

namespace qv::platform {

// Moves `source` to `destination`, replacing a file already there.
//
// A plain rename where possible. Only when the two paths are on different file
// systems is the file copied: into a new temporary file beside the destination,
// under the atomic writer's temporary name (write_atomic.h), flushed to disk
// (file and folder), then renamed over the destination, so the
// destination name only ever shows the old file or the complete new one; a
// failed copy removes its temporary file. The source is then removed; if that
// fails it is logged at warn and the move still succeeds, leaving both copies.
//
// Errors (kind Io): a rename failure other than a cross-device one, and any
// failure of the copy. On error the destination is unchanged and the source stays.
// Blocks on disk I/O: call it from the blocking pool, not a runtime worker.
Status finalize_move(const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace qv::platform
