// "Paste from quorvane" as a launch asks for it (`--paste-into FOLDER`): the
// clip the clipboard offers now, written into the folder on a worker thread.
#pragma once

#include <filesystem>

namespace qv::desktop {

class DesktopShell;

// Accepts, drops or refuses the request (a refusal is shown to the user).
void paste_into_folder(DesktopShell& shell, const std::filesystem::path& folder);

}  // namespace qv::desktop
