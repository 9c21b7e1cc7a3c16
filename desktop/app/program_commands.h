// The program's commands as the shell calls them: the dispatcher over the
// shell's state, and the application handle its events go out through.
#pragma once

#include <memory>

#include "desktop/app/shell.h"

namespace qv::desktop {

struct CoreState;

class ShellProgramCommands : public ProgramCommands {
 public:
  // Gives the commands the windows for their events; before it, events fail
  // as undeliverable. Main thread, once.
  virtual void attach(Shell& shell) = 0;
  // The application handle over the attached shell (thread-safe).
  virtual class AppHandle& app() = 0;
  // The shell's state, whose core session the file provider reads from.
  virtual CoreState& core_state() = 0;
};

std::unique_ptr<ShellProgramCommands> make_program_commands();

}  // namespace qv::desktop
