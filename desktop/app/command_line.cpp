#include "desktop/app/command_line.h"

#include <string_view>

#include "desktop/app/app_context.h"

namespace qv::desktop {
namespace {

constexpr std::string_view kUsage = "Usage:\n  quorvane-desktop [OPTION\u2026] [quorvane://s/CODE]\n";

// GTK's own options, which gtk_init takes from the command line later.
bool gtk_option(std::string_view a) {
  for (std::string_view known : {"--display", "--class", "--name", "--gtk-module", "--g-fatal-warnings", "--gtk-debug", "--gtk-no-debug",
                                 "--gdk-debug", "--gdk-no-debug"}) {
    if (a == known || (a.size() > known.size() && a.substr(0, known.size()) == known && a[known.size()] == '=')) return true;
  }
  return false;
}

}  // namespace

CommandLineVerdict read_command_line(const std::vector<std::string>& args) {
  CommandLineVerdict run;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (a == "--help" || a == "-h" || a == "-?") {
      return {CommandLineVerdict::Kind::Help,
              std::string(kUsage) + "\nMoves files and clipboard contents between your computers and phones.\n\n"
                                    "Help Options:\n  -h, --help       Show help options\n\n"
                                    "Application Options:\n  --version        Show the program's version\n"
                                    "  --automation     Let a WebDriver session drive the main window\n"
                                    "  --display=DISPLAY  X display to use\n"};
    }
    if (a == "--version") return {CommandLineVerdict::Kind::Version, "quorvane-desktop " + std::string(kVersion) + "\n"};
    if (a == "--") break;
    if (a == "--automation") {
      run.automation = true;
      continue;
    }
    if (!a.empty() && a[0] == '-' && !gtk_option(a)) {
      return {CommandLineVerdict::Kind::Refused, "Unknown option " + std::string(a) + "\n" + std::string(kUsage)};
    }
    // "--display DISPLAY" takes the next argument as its value.
    if (a == "--display" || a == "--class" || a == "--name" || a == "--gtk-module") ++i;
  }
  return run;
}

}  // namespace qv::desktop
