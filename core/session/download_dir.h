// The folder received files go to. The shell sets it at core creation and
// through the download-folder commands; the core keeps it in memory only.
#pragma once

#include <filesystem>
#include <optional>

#include "core/domain/error.h"

namespace qv::session {

class CoreSession;

// Creates the folder (Io "create download dir: {}"), checks it can be written
// (the probe's "write check failed: {}"), removes the temporary files that
// copies of processes no longer running left in it (remove_atomic_temps),
// then makes it the download folder. On failure the previous folder stays.
// Blocking; call from a plain thread.
Status session_set_download_dir(CoreSession& core, const std::filesystem::path& folder);

// The current download folder; none until one was set.
std::optional<std::filesystem::path> download_dir(CoreSession& core);

}  // namespace qv::session
