#include "desktop/app/command_line.h"

#include <gtest/gtest.h>

namespace qv::desktop {
namespace {

TEST(CommandLine, OptionsAsGtkProgramsAnswerThem) {
  using K = CommandLineVerdict::Kind;
  struct Case {
    std::vector<std::string> args;
    K kind;
    const char* starts;
  };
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
  };
  EXPECT_TRUE(read_command_line({"quorvane-desktop", "--automation"}).automation);
  EXPECT_FALSE(read_command_line({"quorvane-desktop"}).automation);
  for (const auto& c : cases) {
    const auto v = read_command_line(c.args);
    EXPECT_EQ(v.kind, c.kind) << c.args.back();
    EXPECT_EQ(v.text.rfind(c.starts, 0), 0u) << v.text;
  }
}

}  // namespace
}  // namespace qv::desktop
