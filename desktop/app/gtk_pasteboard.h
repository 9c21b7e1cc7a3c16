// X11's CLIPBOARD selection through GTK 3 as the shell's clipboard (PRIMARY is
// never touched), and what the clipboard integration asks of the windowing
// layer besides: the folder picker and a refusal shown as a notification.
#pragma once

#include <memory>

#include "desktop/clipboard/clipboard_desk.h"

namespace qv::desktop {

// The clipboard over GTK. Its change count is raised by every change of the
// CLIPBOARD owner (another program's, or a copy WebKit makes from the page)
// and by each write of this program, which owns its writes through one owner
// object of its own. Reads from another thread are carried to the main loop
// and given up after `read_bound_ms`; a read on the main thread finds
// nothing, since the main thread never waits for its own loop.
std::shared_ptr<clipboard::Pasteboard> make_gtk_pasteboard(std::uint64_t read_bound_ms);

// The program's clipboard record: the GTK clipboard, the focus record of the
// window-event handler, GtkFileChooserNative as the folder picker (answered
// from QV_AUTOMATION_ANSWERS under --automation) and libnotify for refusals.
std::shared_ptr<clipboard::ClipboardDesk> make_gtk_clipboard_desk(bool automation);

}  // namespace qv::desktop
