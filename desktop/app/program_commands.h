// The program's commands as the shell calls them: the dispatcher over the
// shell's state, and the application handle its events go out through.
#pragma once

#include <memory>
#include <string>

#include "desktop/app/shell.h"
#include "desktop/clipboard/paste_mount_slot.h"

namespace qv::desktop {

struct CoreState;

class ShellProgramCommands : public ProgramCommands {
 public:
  // Gives the commands the windows for their events; before it, events fail
  // as undeliverable. Main thread, once.
  virtual void attach(Shell& shell) = 0;
  // Takes the windows back before the shell goes: waits for the calls into
  // it under way; events raised later fail as undeliverable. Main thread,
  // once, after the shell's loop has ended.
  virtual void detach() = 0;
  // The application handle over the attached shell (thread-safe).
  virtual class AppHandle& app() = 0;
  // The shell's state, whose core session the file provider reads from.
  virtual CoreState& core_state() = 0;
  // Where the file provider's set-up leaves its mount for the clipboard.
  virtual std::shared_ptr<clipboard::PasteMountSlot> paste_mount_slot() = 0;
  // A launch's --paste-into FOLDER (an absolute path, or empty when the
  // launch named none that could be read).
  virtual void paste_into(const std::string& folder) = 0;
};

// `automation`: the folder picker answers from QV_AUTOMATION_ANSWERS.
std::unique_ptr<ShellProgramCommands> make_program_commands(bool automation = false);

}  // namespace qv::desktop
