// The set-up step, run once on the main thread when the event loop is ready:
// the tray, the file provider (its socket and its FUSE program, with the
// paste progress on the page and the tray), the peer Wi-Fi clean-up and
// adapter, and the listener of the running-transfer reports.
#pragma once

#include <memory>

#include "desktop/app/app_context.h"
#include "desktop/app/shell.h"
#include "desktop/app/tray.h"
#include "desktop/clipboard/fpipc/core_clip_streams.h"
#include "desktop/events/app_handle.h"
#include "desktop/fileprovider/fp_setup.h"

namespace qv::desktop {

// What the file provider needs of the program: the core session (opened
// later, when the page asks) and the handle its events go out through.
// Without a session source the file provider is not started.
struct SetupCore {
  fpipc::CoreSessionSource session;
  AppHandle* app = nullptr;
  // Where the clipboard's applier finds the running file provider.
  std::shared_ptr<clipboard::PasteMountSlot> paste_mount;
};

// Destroyed in reverse: the file provider stops (its program and mount go)
// before the tray it draws on.
struct SetupOutcome {
  std::unique_ptr<Tray> tray;  // none when it could not be built
  std::unique_ptr<fileprovider::FileProviderSetup> file_provider;
};

// Never fails: each step logs what it could not do and the next one runs.
SetupOutcome setup_app(Shell& shell, const AppContext& context, const SetupCore& core = {});

// The tray's form of a paste progress update: the ring's rows with long names cut.
TrayPasteUpdate tray_update_of(const clipboard::PasteTrayUpdate& update);

// The quit request against the shell: exits, or asks with the quit dialog.
void request_quit(Shell& shell);

}  // namespace qv::desktop
