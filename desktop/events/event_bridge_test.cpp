#include "desktop/events/event_bridge.h"

#include <gtest/gtest.h>

#include "desktop/events/event_names.h"
#include "testing/recording_app_handle.h"

namespace qv::desktop {
namespace {

using Entry = qv::testing::RecordingAppHandle::Entry;

TEST(EventBridge, AttentionEventsSurfaceMainBeforeDelivery) {
  for (std::string_view name : kAttentionEvents) {
    SCOPED_TRACE(name);
    qv::testing::RecordingAppHandle app;
    app.add_window("main", {std::string(name)});
    app.add_window("quicksend", {std::string(name)});
    emit_event_json(app, name, R"({"a":1})");
    const std::vector<Entry> want = {{"unminimize main", ""},
                                     {"show main", ""},
                                     {"focus main", ""},
                                     {"event main " + std::string(name), R"({"a":1})"},
                                     {"event quicksend " + std::string(name), R"({"a":1})"},
                                     {"in-process " + std::string(name), R"({"a":1})"}};
    EXPECT_EQ(app.log(), want);

    // Nobody listening: the window still comes forward.
    qv::testing::RecordingAppHandle quiet;
    quiet.add_window("main");
    emit_event(quiet, name);
    ASSERT_EQ(quiet.log().size(), 4u);
    EXPECT_EQ(quiet.log()[2].what, "focus main");
    EXPECT_EQ(quiet.log()[3], (Entry{"in-process " + std::string(name), "null"}));
  }
}

TEST(EventBridge, OtherEventsNeverTouchWindowsAndQuickSendStillReceivesWithoutMain) {
  size_t attention = 0;
  for (std::string_view name : kEventNames) {
    qv::testing::RecordingAppHandle app;
    app.add_window("quicksend", {std::string(name)});
    emit_event(app, name);
    const auto log = app.log();
    ASSERT_EQ(log.size(), 2u) << name;
    EXPECT_EQ(log[0], (Entry{"event quicksend " + std::string(name), "null"}));
    attention += is_attention_event(name);
  }
  EXPECT_EQ(attention, 11u);

  qv::testing::RecordingAppHandle app;
  app.add_window("main", {"onProgress"});
  emit_event(app, event::onProgress);
  EXPECT_EQ(app.log().front().what, "event main onProgress");
}

TEST(EventBridge, FailuresPrintOneLine) {
  struct Case {
    std::string name;
    std::string fail_with;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"onProgress", "view gone", "[quorvane] failed to emit event 'onProgress': view gone\n"},
      {"on Progress", "", "[quorvane] failed to emit event 'on Progress': illegal event name\n"},
      {"onX.y", "", "[quorvane] failed to emit event 'onX.y': illegal event name\n"},
      {"a-b/c:d_e9", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qv::testing::RecordingAppHandle app;
    app.add_window("main");
    if (!c.fail_with.empty()) app.fail_delivery(c.fail_with);
    ::testing::internal::CaptureStderr();
    emit_event(app, c.name);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
  }

  // An attention event whose emit fails has still surfaced the window.
  qv::testing::RecordingAppHandle app;
  app.add_window("main");
  app.fail_delivery("boom");
  ::testing::internal::CaptureStderr();
  emit_event(app, event::onGuidedStep);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[quorvane] failed to emit event 'onGuidedStep': boom\n");
  EXPECT_EQ(app.log().size(), 3u);

  // A payload writer's failure is a failure of the emit.
  qv::testing::RecordingAppHandle w;
  ::testing::internal::CaptureStderr();
  emit_event_with(w, event::onProgress, [](std::string&) -> Status { return fail(ErrorKind::Internal, "bad"); });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[quorvane] failed to emit event 'onProgress': bad\n");
  EXPECT_TRUE(w.log().empty());
}

TEST(UnixNowMs, TruncatesAndClampsBeforeTheEpoch) {
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  using std::chrono::system_clock;
  EXPECT_EQ(unix_ms_of(system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
                seconds(1'700'000'000) + nanoseconds(999'999'999)))),
            1'700'000'000'999u);
  EXPECT_EQ(unix_ms_of(system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(nanoseconds(1'999'999'900)))), 1999u);
  EXPECT_EQ(unix_ms_of(system_clock::time_point(seconds(-1))), 0u);
  EXPECT_EQ(unix_ms_of(system_clock::time_point(nanoseconds(-1))), 0u);
  EXPECT_GT(unix_now_ms(), 1'700'000'000'000u);
}

}  // namespace
}  // namespace qv::desktop
