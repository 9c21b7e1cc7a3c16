/*
 * Checks which payloads change the stored count, and when a quit exits directly or waits for the
 * dialog's answer. A fake host records the exits and holds the answer callback, so a test presses
 * the buttons itself.
 */
#include "desktop/app/quit_guard.h"

#include <gtest/gtest.h>

#include "testing/log_capture.h"

namespace qv::desktop {
namespace {

class FakeQuitHost : public QuitHost {
 public:
  void exit_app(int status) override { exits.push_back(status); }
  bool show_quit_dialog(std::function<void(std::string_view)> answer) override {
    ++dialogs;
    // Kept rather than called, so request_quit returns with the question still open and the test
    // can try several answers in turn.
    pending = std::move(answer);
    return true;
  }
  std::vector<int> exits;
  int dialogs = 0;
  std::function<void(std::string_view)> pending;
};

TEST(QuitGuard, ReportsAreReadStrictlyAndKeepTheLastGoodCount) {
  struct Case {
    const char* payload;
    bool readable;
  };
  const Case cases[] = {
      {R"({"label":"main","running":3})", true},
      {R"( ["main", 3] )", true},
      {R"({"label":"main","running":3,"extra":true})", true},
      {R"({"label":"main","running":true})", false},
      {R"({"label":"main","running":-1})", false},
      {R"({"label":"main","running":1.5})", false},
      {R"({"running":1})", false},
      {R"({"label":"main"})", false},
      {R"(["main"])", false},
      {R"({"label":"main","running":1} x)", false},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh guard holding 7, so a readable payload shows as 3 and a
    // refused one as the untouched 7.
    QuitGuard g;
    g.on_report(R"({"label":"main","running":7})");
    qv::testing::LogCapture logs;
    g.on_report(c.payload);
    const auto entries = g.entries();
    ASSERT_EQ(entries.size(), 1u) << c.payload;
    EXPECT_EQ(entries[0].second, c.readable ? 3u : 7u) << c.payload;
    std::size_t warned = 0;
    // The comparison adds 0 or 1, so this counts the messages that start with the prefix; rfind
    // from position 0 can match only there.
    for (const auto& e : logs.events()) warned += e.message.rfind("unreadable running-transfer report: ", 0) == 0;
    EXPECT_EQ(warned, c.readable ? 0u : 1u) << c.payload;
  }
}

TEST(QuitGuard, QuitsAtOnceWithNothingRunningAndAsksOtherwise) {
  {
    QuitGuard g;
    FakeQuitHost host;
    g.request_quit(host);
    EXPECT_EQ(host.exits, std::vector<int>{0}) << "no report ever received";
  }
  {
    QuitGuard g;
    FakeQuitHost host;
    g.on_report(R"({"label":"main","running":2})");
    // The second report for the same label replaces the 2, which leaves nothing running.
    g.on_report(R"({"label":"main","running":0})");
    g.request_quit(host);
    EXPECT_EQ(host.exits, std::vector<int>{0});
    EXPECT_EQ(host.dialogs, 0);
  }
  QuitGuard g;
  FakeQuitHost host;
  // One window at zero must not hide the transfer running in the other.
  g.on_report(R"({"label":"main","running":0})");
  g.on_report(R"({"label":"quicksend","running":1})");
  g.request_quit(host);
  ASSERT_EQ(host.dialogs, 1);
  EXPECT_TRUE(host.exits.empty());
  host.pending(QuitDialogText::cancel);
  EXPECT_TRUE(host.exits.empty()) << "Keep transferring goes on";
  host.pending("");
  EXPECT_TRUE(host.exits.empty()) << "a dismissed dialog goes on";
  host.pending(QuitDialogText::confirm);
  EXPECT_EQ(host.exits, std::vector<int>{0});
}

}  // namespace
}  // namespace qv::desktop
