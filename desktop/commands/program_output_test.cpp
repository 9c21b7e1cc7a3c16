#include "desktop/commands/program_output.h"

#include <gtest/gtest.h>

#include <map>

namespace qv::desktop {
namespace {

TEST(RunProgramOutput, TrimsAndRefusesFailures) {
  EXPECT_EQ(run_program_output("/bin/sh", {"-c", "printf '  My Box \\n'"}), "My Box");
  EXPECT_EQ(run_program_output("/bin/sh", {"-c", "printf 'a\\377b'"}), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(run_program_output("/bin/sh", {"-c", "printf ' \\n\\t'"}), std::nullopt);
  EXPECT_EQ(run_program_output("/bin/sh", {"-c", "echo name; exit 3"}), std::nullopt);
  EXPECT_EQ(run_program_output("/bin/sh", {"-c", "kill -9 $$"}), std::nullopt);
  EXPECT_EQ(run_program_output("/nonexistent/program", {}), std::nullopt);
  // Still running at the limit: killed, no text, and no long wait.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(run_program_output("/bin/sh", {"-c", "echo early; exec sleep 30"}, std::chrono::milliseconds(100)),
            std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST(OsDeviceName, FallsBackInOrder) {
  struct Case {
    std::optional<std::string> pretty;
    std::optional<std::string> host;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"Ann's Laptop", "ann.example.com", "Ann's Laptop"},
                                         {std::nullopt, "ann.example.com", "ann"},
                                         {std::nullopt, "plain", "plain"},
                                         {std::nullopt, ".hidden", ""},
                                         {std::nullopt, std::nullopt, "Linux"}}) {
    std::vector<std::string> asked;
    auto run = [&](const std::string& p, const std::vector<std::string>& a) -> std::optional<std::string> {
      asked.push_back(p + (a.empty() ? "" : " " + a[0]));
      return p == "/usr/bin/hostnamectl" ? c.pretty : c.host;
    };
    EXPECT_EQ(os_device_name(run), c.want);
    EXPECT_EQ(asked.front(), "/usr/bin/hostnamectl --pretty");
  }
}

}  // namespace
}  // namespace qv::desktop
