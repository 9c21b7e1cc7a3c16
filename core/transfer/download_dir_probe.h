// The write check of a download folder: a probe file is created and removed.
#pragma once

#include <filesystem>

#include "core/domain/error.h"

namespace qv::transfer {

// Creates the folder ".qv-write-probe-<pid>-<n>" in `folder` with a file
// "probe" holding "qv", then removes it. Io "write
// check failed: {}" when it cannot be created or written; a probe that was
// written but cannot be removed only logs a warning. Blocking.
Status probe_download_dir(const std::filesystem::path& folder);

}  // namespace qv::transfer
