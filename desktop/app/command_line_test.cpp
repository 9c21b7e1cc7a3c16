/*
 * Checks option handling, the choice of file operands, their resolution to paths, and the manual
 * page. The tests pass argument vectors straight to the functions, with the program's name first
 * as in a real launch. The path tests give a made-up working folder and need no files on disk.
 */
#include "desktop/app/command_line.h"

#include <gtest/gtest.h>

namespace qv::desktop {
namespace {

TEST(CommandLine, OptionsAsGtkProgramsAnswerThem) {
  using K = CommandLineVerdict::Kind;
  struct Case {
    std::vector<std::string> args;
    K kind;
    // The text has to begin with this. An empty string matches anything, so the Run rows check the
    // kind alone.
    const char* starts;
  };
  // The "-x", "--help" row pins the order: the first deciding argument wins. In the "--", "-x" row
  // the same "-x" is an operand and no longer refused.
  const Case cases[] = {
      {{"quorvane-desktop"}, K::Run, ""},
      {{"quorvane-desktop", "quorvane://s/AbC123"}, K::Run, ""},
      {{"quorvane-desktop", "--display=:9"}, K::Run, ""},
      {{"quorvane-desktop", "--display", ":9"}, K::Run, ""},
      {{"quorvane-desktop", "--help"}, K::Help, "Usage:\n  quorvane-desktop [OPTION"},
      {{"quorvane-desktop", "-h"}, K::Help, "Usage:"},
      {{"quorvane-desktop", "--version"}, K::Version, "quorvane-desktop 1.1.4\n"},
      {{"quorvane-desktop", "--frobnicate"}, K::Refused, "Unknown option --frobnicate\nUsage:"},
      {{"quorvane-desktop", "-x", "--help"}, K::Refused, "Unknown option -x\n"},
      {{"quorvane-desktop", "--", "-x"}, K::Run, ""},
      {{"quorvane-desktop", "--paste-into"}, K::Refused, "Missing argument for --paste-into\nUsage:"},
  };
  // The folder of a paste, in both forms; it is no file to send.
  EXPECT_EQ(read_command_line({"quorvane-desktop", "--paste-into", "/tmp/d"}).paste_into, "/tmp/d");
  // The value after '=' is kept whole, space included, and stays relative.
  EXPECT_EQ(read_command_line({"quorvane-desktop", "--paste-into=rel dir"}).paste_into, "rel dir");
  EXPECT_TRUE(read_command_line({"quorvane-desktop", "--paste-into", "/tmp/d"}).files.empty());
  EXPECT_EQ(read_command_line({"quorvane-desktop"}).paste_into, std::nullopt);
  EXPECT_TRUE(read_command_line({"quorvane-desktop", "--automation"}).automation);
  EXPECT_FALSE(read_command_line({"quorvane-desktop"}).automation);
  for (const auto& c : cases) {
    const auto v = read_command_line(c.args);
    EXPECT_EQ(v.kind, c.kind) << c.args.back();
    // rfind from position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(v.text.rfind(c.starts, 0), 0u) << v.text;
  }
}

TEST(CommandLine, FileOperandsAreTheArgumentsThatNameFiles) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> files;
  };
  // The display and class rows show that an option's separate value, such as ":9", is not mistaken
  // for a file. The last row shows that "--" lets a dashed name through but not a share link.
  const Case cases[] = {
      {{"quorvane-desktop"}, {}},
      {{"quorvane-desktop", "a.txt", "/tmp/b c"}, {"a.txt", "/tmp/b c"}},
      {{"quorvane-desktop", "quorvane://s/AbC123", "file:///tmp/x%20y", "https://example.invalid/z"}, {"file:///tmp/x%20y"}},
      {{"quorvane-desktop", "--display", ":9", "--automation", "a"}, {"a"}},
      {{"quorvane-desktop", "--name=q", "--class", "c", "a"}, {"a"}},
      {{"quorvane-desktop", "--", "-dash.txt", "quorvane://s/AbC123"}, {"-dash.txt"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto v = read_command_line(c.args);
    EXPECT_EQ(v.kind, CommandLineVerdict::Kind::Run);
    // Operands come back in order and undecoded, so "%20" is still in the URI here.
    EXPECT_EQ(v.files, c.files);
  }
}

TEST(CommandLine, LaunchFilesAreAbsolutePathsOfTheLaunchFolder) {
  struct Case {
    std::string file;
    std::vector<std::string> paths;
  };
  // "%FF" decodes to a single byte that is not valid UTF-8 and has to survive, since file names
  // are plain bytes. "localhost" counts as this machine; another host or a URI without an absolute
  // path gives no entry.
  const Case cases[] = {
      {"notes.txt", {"/home/u/docs/notes.txt"}},
      {"../x/./y", {"/home/u/x/y"}},
      {"/etc/hosts", {"/etc/hosts"}},
      {"file:///tmp/two%20words.txt", {"/tmp/two words.txt"}},
      {"file://localhost/tmp/a", {"/tmp/a"}},
      {"file:///tmp/%FF", {"/tmp/\xff"}},
      {"file://otherhost/tmp/a", {}},
      {"file:relative", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(launch_file_paths({c.file}, "/home/u/docs"), c.paths);
  }
}

TEST(CommandLine, TheManualPageHoldsEveryOptionOfTheHelp) {
  const std::string page = man_page();
  EXPECT_EQ(page.rfind(".TH QUORVANE\\-DESKTOP 1 ", 0), 0u) << page;
  for (const char* section : {".SH NAME\n", ".SH SYNOPSIS\n", ".SH DESCRIPTION\n", ".SH OPTIONS\n"}) {
    EXPECT_NE(page.find(section), std::string::npos) << section;
  }
  // Written in escaped form, with each '-' as "\-". The rows that go on to the meaning also check
  // that the option and its meaning were split onto two lines.
  for (const char* option : {".B \\-h, \\-\\-help\nShow help options\n", ".B \\-\\-version\n", ".B \\-\\-automation\n",
                             ".B \\-\\-display=DISPLAY\nX display to use\n"}) {
    EXPECT_NE(page.find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace qv::desktop
