// Where the saved-file commands may reach: only paths inside the download
// folder, compared after both are made canonical (links, "." and ".."
// resolved), component by component; and how a file is opened or shown.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/domain/command_error.h"

namespace qv::desktop {

// The canonical path, or: Io "download dir unavailable: {}"; Io "file is no
// longer there: {}"; InvalidArgument "refusing to open a path outside the
// download folder".
std::expected<std::filesystem::path, CommandError> guard_download_path(const std::string& requested,
                                                                       const std::filesystem::path& download_dir);

// A received program (a ".desktop" launcher, or a regular file with an
// execute bit) is never started by opening it: InvalidArgument "refusing to
// run a received program: {path}". Folders and other files pass.
std::expected<void, CommandError> refuse_received_program(const std::filesystem::path& canonical);

// Opens the path with the desktop's default application (xdg-open, started
// without a shell and not waited for); reveal shows it selected in the file
// manager (ShowItems over the session bus), else opens its folder. Io "open
// failed: {}" when nothing could be started.
std::expected<void, CommandError> open_with_system(const std::filesystem::path& path, bool reveal);

}  // namespace qv::desktop
