// The program's own options, answered as GTK programs answer them: --help and
// --version print and exit; an unknown option is refused with a usage line.
// Share links ("quorvane://s/...") and GTK's display options pass through; the
// other operands are files to send.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::desktop {

struct CommandLineVerdict {
  enum class Kind { Run, Help, Version, Refused } kind = Kind::Run;
  std::string text;  // what to print: to standard output, or standard error when refused
  bool automation = false;  // --automation: a WebDriver session may drive the main window
  // --paste-into FOLDER: write the clip the clipboard offers into FOLDER (as
  // given; relative to the launch's working folder).
  std::optional<std::string> paste_into{};
  // The operands that name files, in order, as given: a path (relative to the
  // launch's working folder) or a "file://" URI (a desktop's "Open with").
  // Share links and other URIs are not among them.
  std::vector<std::string> files{};
};

CommandLineVerdict read_command_line(const std::vector<std::string>& args);

// The files of a launch as absolute paths: URIs decoded (a URI of another
// host, or one that does not decode, is left out), relative paths joined to
// `cwd` and made lexically normal. Never fails; any thread.
std::vector<std::string> launch_file_paths(const std::vector<std::string>& files, std::string_view cwd);

// The manual page (man(7) markup) of --help's text and --version's.
std::string man_page();

}  // namespace qv::desktop
