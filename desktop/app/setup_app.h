// The set-up step, run once on the main thread when the event loop is ready:
// the tray, the clipboard integration's services (their places kept for the
// desktop integration), the peer Wi-Fi clean-up and adapter, and the listener
// of the running-transfer reports.
#pragma once

#include <memory>

#include "desktop/app/app_context.h"
#include "desktop/app/shell.h"
#include "desktop/app/tray.h"

namespace qv::desktop {

struct SetupOutcome {
  std::unique_ptr<Tray> tray;  // none when it could not be built
};

// Never fails: each step logs what it could not do and the next one runs.
SetupOutcome setup_app(Shell& shell, const AppContext& context);

// The quit request against the shell: exits, or asks with the quit dialog.
void request_quit(Shell& shell);

}  // namespace qv::desktop
