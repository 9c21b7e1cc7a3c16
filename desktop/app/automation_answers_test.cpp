/*
 * Tests the parser on literal JSON, then the flag, variable and file lookup with a real temporary
 * file. The second test changes the process environment and unsets the variable at the end.
 */
#include "desktop/app/automation_answers.h"

#include <gtest/gtest.h>

namespace qv::desktop {
namespace {

TEST(AutomationAnswers, ReadsEachKindAndRefusesAWrongShapeWhole) {
  std::string error;
  auto all = parse_automation_answers(R"({"open":["/a","/b"],"message":false,"quit":"Keep transferring"})", &error);
  ASSERT_TRUE(all) << error;
  // Two layers: the first says "open" was given, the second that it holds a list and not a cancel.
  ASSERT_TRUE(all->open && *all->open);
  EXPECT_EQ(**all->open, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(all->message, false);
  EXPECT_EQ(all->quit, "Keep transferring");

  auto cancelled = parse_automation_answers(R"({"open":null})", &error);
  ASSERT_TRUE(cancelled && cancelled->open);
  EXPECT_FALSE(*cancelled->open);
  // Kinds missing from the file stay unset, which is different from false or an empty label.
  EXPECT_FALSE(cancelled->message);
  EXPECT_FALSE(cancelled->quit);

  EXPECT_EQ(parse_automation_answers(R"({"quit":""})", &error)->quit, "");

  struct Bad {
    const char* json;
    const char* why;
  };
  // The last row has a valid "message" before its bad "quit", so it shows that a good answer does
  // not rescue the file.
  const Bad bad[] = {
      {"[]", "not a JSON object"},
      {"{", "not a JSON object"},
      {R"({"open":"/a"})", "\"open\" is neither a list of paths nor null"},
      {R"({"open":["/a",3]})", "\"open\" holds a non-path"},
      {R"({"open":[""]})", "\"open\" holds a non-path"},
      {R"({"message":"yes"})", "\"message\" is not true or false"},
      {R"({"quit":"Quit"})", "\"quit\" names no button of the quit dialog: Quit"},
      {R"({"message":true,"quit":1})", "\"quit\" is not a button label"},
  };
  for (const auto& b : bad) {
    // Cleared so that the previous row's message cannot satisfy this one.
    error.clear();
    EXPECT_FALSE(parse_automation_answers(b.json, &error)) << b.json;
    EXPECT_EQ(error, b.why) << b.json;
  }
}

TEST(AutomationAnswers, OnlyAnAutomationRunReadsTheFile) {
  const auto file = std::filesystem::path(::testing::TempDir()) / "qv-automation-answers.json";
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(R"({"message":true})", f);
    std::fclose(f);
  }
  ::setenv(std::string(kAutomationAnswersEnv).c_str(), file.c_str(), 1);
  EXPECT_EQ(automation_answers_now(true).message, true);
  // The file and variable are unchanged; just the flag differs.
  EXPECT_FALSE(automation_answers_now(false).message);
  ::setenv(std::string(kAutomationAnswersEnv).c_str(), (file.string() + ".missing").c_str(), 1);
  // An unreadable file gives no answers instead of an error.
  EXPECT_FALSE(automation_answers_now(true).message);
  ::unsetenv(std::string(kAutomationAnswersEnv).c_str());
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace qv::desktop
