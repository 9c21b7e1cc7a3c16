/*
 * Sorts the command line into a verdict, turns file operands into absolute paths, and writes the
 * manual page. read_command_line does not touch the disk or print; it returns the text and the
 * operands as given, and launch_file_paths resolves those later against a working folder. The help
 * text is the common source: --help returns it whole and man_page parses its layout.
 */
#include "desktop/app/command_line.h"

#include <glib.h>

#include <filesystem>
#include <string_view>

#include "desktop/app/app_context.h"

namespace qv::desktop {
namespace {

constexpr std::string_view kUsage = "Usage:\n  quorvane-desktop [OPTION\u2026] [FILE\u2026] [quorvane://s/CODE]\n";

// man_page relies on this layout: a blank line ends the usage and the description, and an option
// row starts with two spaces and has at least two more before its meaning.
constexpr std::string_view kHelpBody =
    "\nMoves files and clipboard contents between your computers and phones. Files given here open the send screen\n"
    "with them, in the running program when there is one.\n\n"
    "Help Options:\n  -h, --help       Show help options\n\n"
    "Application Options:\n  --version        Show the program's version\n"
    "  --automation     Let a WebDriver session drive the main window\n"
    "  --paste-into=FOLDER  Paste the files copied on another device into FOLDER\n"
    "  --display=DISPLAY  X display to use\n";

// GTK's own options, which gtk_init takes from the command line later.
bool gtk_option(std::string_view a) {
  for (std::string_view known : {"--display", "--class", "--name", "--gtk-module", "--g-fatal-warnings", "--gtk-debug", "--gtk-no-debug",
                                 "--gdk-debug", "--gdk-no-debug"}) {
    // Matches the bare name or the name followed by '='. "--display=:9" has '=' at index 9 and
    // passes, while "--displayed" does not. The size test keeps that index in range.
    if (a == known || (a.size() > known.size() && a.substr(0, known.size()) == known && a[known.size()] == '=')) return true;
  }
  return false;
}

// A file operand: a path, or a "file:" URI; a share link or another URI is not.
bool names_a_file(std::string_view a) {
  if (a.empty()) return false;
  if (a.starts_with("file:")) return true;
  return a.find("://") == std::string_view::npos;
}

std::string help_text() { return std::string(kUsage) + std::string(kHelpBody); }

// man(7) text: backslashes and hyphens escaped, and a line that would start
// with a control character kept as text.
std::string roff(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else out += c;
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

// Arguments are read left to right and the first one that settles the matter returns, so "-x
// --help" is refused and "--help -x" prints help.
CommandLineVerdict read_command_line(const std::vector<std::string>& args) {
  CommandLineVerdict run;
  bool operands_only = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (operands_only) {
      // After "--" a leading dash no longer marks an option, so "-dash.txt" is a file; links are
      // still left out.
      if (names_a_file(a)) run.files.emplace_back(a);
      continue;
    }
    if (a == "--help" || a == "-h" || a == "-?") return {CommandLineVerdict::Kind::Help, help_text()};
    if (a == "--version") return {CommandLineVerdict::Kind::Version, "quorvane-desktop " + std::string(kVersion) + "\n"};
    if (a == "--") {
      operands_only = true;
      continue;
    }
    if (a == "--automation") {
      run.automation = true;
      continue;
    }
    if (a == "--paste-into" || a.starts_with("--paste-into=")) {
      if (a == "--paste-into" && i + 1 >= args.size()) {
        return {CommandLineVerdict::Kind::Refused, "Missing argument for --paste-into\n" + std::string(kUsage)};
      }
      // 13 is the length of "--paste-into=". The two-argument form steps past its value, so the
      // folder is not also taken as a file to send.
      run.paste_into = a == "--paste-into" ? args[++i] : std::string(a.substr(13));
      continue;
    }
    if (!a.empty() && a[0] == '-' && !gtk_option(a)) {
      return {CommandLineVerdict::Kind::Refused, "Unknown option " + std::string(a) + "\n" + std::string(kUsage)};
    }
    // "--display DISPLAY" takes the next argument as its value.
    if (a == "--display" || a == "--class" || a == "--name" || a == "--gtk-module") {
      // As the last argument this moves past the end and the loop simply stops. The "--display=:9"
      // form does not come here; its leading dash keeps it out of the files below.
      ++i;
      continue;
    }
    if (!a.empty() && a[0] != '-' && names_a_file(a)) run.files.emplace_back(a);
  }
  return run;
}

std::vector<std::string> launch_file_paths(const std::vector<std::string>& files, std::string_view cwd) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    std::filesystem::path p;
    if (f.starts_with("file:")) {
      gchar* host = nullptr;
      // Returns null when the URI does not decode, and sets `host` only when the URI names one.
      gchar* name = g_filename_from_uri(f.c_str(), &host, nullptr);
      const bool local = host == nullptr || std::string_view(host).empty() || std::string_view(host) == "localhost";
      if (name != nullptr && local) p = name;
      g_free(name);
      g_free(host);
      // Still empty means not decoded or of another host; g_free takes null, so both frees above
      // hold for either case.
      if (p.empty()) continue;
    } else {
      p = f;
    }
    if (p.is_relative()) p = std::filesystem::path(cwd) / p;
    // Normalizing works on the text alone: links are not followed and the file need not exist.
    // "../x/./y" in "/home/u/docs" gives "/home/u/x/y".
    out.push_back(p.lexically_normal().string());
  }
  return out;
}

std::string man_page() {
  // --help's text, section by section: the usage, the description, then each
  // "... Options:" block with its "  option  meaning" rows.
  const std::string help = help_text();
  // These views point into `help`, which has to stay alive and unchanged until the page is built.
  std::vector<std::string_view> lines;
  for (std::string_view rest = help; !rest.empty();) {
    const auto nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  std::string out = ".TH QUORVANE\\-DESKTOP 1 \"\" \"quorvane\\-desktop " + std::string(kVersion) + "\" \"User Commands\"\n";
  out += ".SH NAME\nquorvane\\-desktop \\- move files and clipboard contents between your devices\n";
  std::size_t i = 0;
  if (i < lines.size() && lines[i] == "Usage:") ++i;
  out += ".SH SYNOPSIS\n";
  for (; i < lines.size() && !lines[i].empty(); ++i) {
    const std::string_view usage = trimmed(lines[i]);
    const auto space = usage.find(' ');
    // The first word, the program's name, is set in bold and the rest of the usage goes on a line
    // of its own.
    out += ".B " + roff(usage.substr(0, space)) + "\n";
    if (space != std::string_view::npos) out += roff(usage.substr(space + 1)) + "\n";
  }
  out += ".SH DESCRIPTION\n";
  // The first ++i steps over the blank line that ended the usage.
  for (++i; i < lines.size() && !lines[i].empty(); ++i) out += roff(lines[i]) + "\n";
  out += ".SH OPTIONS\n";
  for (; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    if (!line.starts_with("  ")) continue;  // a block's heading or the blank between blocks
    const std::string_view row = trimmed(line);
    // The gap is the first double space, so the single one in "-h, --help       Show help options"
    // stays within the option. trimmed() then removes the remaining padding.
    const auto gap = row.find("  ");
    out += ".TP\n.B " + roff(row.substr(0, gap)) + "\n";
    if (gap != std::string_view::npos) out += roff(trimmed(row.substr(gap))) + "\n";
  }
  return out;
}

}  // namespace qv::desktop
