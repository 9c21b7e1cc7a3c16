// The desktop program's start-up: logging, the relay configuration, a share link
// and files to send on the command line, the single-instance guard, the application context (on a
// thread with an 8 MiB stack), the windows, and the GTK main loop.
#pragma once

#include <functional>

#include "desktop/app/app_context.h"
#include "desktop/app/instance_message.h"
#include "desktop/app/shell.h"

namespace qv::desktop {

using ContextFactory = std::function<Result<AppContext>()>;

// Runs the program and returns its exit status: 0 when the main window closes
// or a running instance took over this launch, 101 when the context cannot be
// created, 1 when the windows cannot be built. The factory is replaceable for
// the start-up tests. Main thread only, once per process.
// A second launch's hand-over: its files (paths relative to its own working
// folder, or file:// URIs) open the send screen with them, its share link goes
// to the page, and the main window comes up; its --paste-into folder, made
// absolute against that working folder, goes to `paste_into`. Main thread.
void take_forwarded_launch(Shell& shell, DeepLinkHost& links, const ForwardedLaunch& launch,
                           const std::function<void(const std::string&)>& paste_into = {});

int run_desktop_app(int argc, char** argv, const ContextFactory& make_context = generate_app_context);

}  // namespace qv::desktop
