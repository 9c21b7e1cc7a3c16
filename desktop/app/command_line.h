// The program's own options, answered as GTK programs answer them: --help and
// --version print and exit; an unknown option is refused with a usage line.
// Share links ("quorvane://s/...") and GTK's display options pass through.
#pragma once

#include <string>
#include <vector>

namespace qv::desktop {

struct CommandLineVerdict {
  enum class Kind { Run, Help, Version, Refused } kind = Kind::Run;
  std::string text;  // what to print: to standard output, or standard error when refused
  bool automation = false;  // --automation: a WebDriver session may drive the main window
};

CommandLineVerdict read_command_line(const std::vector<std::string>& args);

}  // namespace qv::desktop
