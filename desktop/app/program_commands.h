// The program's commands as the shell calls them.
#pragma once

#include <memory>

#include "desktop/app/shell.h"

namespace qv::desktop {

class ShellProgramCommands : public ProgramCommands {
 public:
  // Gives the commands the shell for their events; before it, events go nowhere.
  virtual void attach(Shell& shell) = 0;
};

std::unique_ptr<ShellProgramCommands> make_program_commands();

}  // namespace qv::desktop
