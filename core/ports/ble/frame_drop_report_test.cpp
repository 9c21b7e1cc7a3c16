#include "core/ports/ble/frame_drop_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/log_capture.h"

namespace qv::ports::detail_frame_drop_report_test {

struct FakeLink final : FrameDropTarget {
  bool known = true;
  std::vector<std::string> calls;
  bool has_conn_and_raw_link(std::string_view) override { return known; }
  void end_link(std::string_view conn) override { calls.push_back("end " + std::string(conn)); }
  bool shrink_frame_budget_to_floor(std::string_view conn) override {
    calls.push_back("floor " + std::string(conn));
    return true;
  }
};

TEST(ReportFrameDropped, ActsByKind) {
  struct Case {
    FrameDropKind kind;
    bool known;
    std::vector<std::string> calls;
    std::size_t chunking_errors;
  };
  const Case cases[] = {
      {FrameDropKind::NoLink, true, {"end conn-123456789"}, 0},
      {FrameDropKind::TooLarge, true, {"floor conn-123456789"}, 1},
      {FrameDropKind::QueueFull, true, {}, 0},
      // A conn the core no longer knows: the warning, nothing else.
      {FrameDropKind::TooLarge, false, {}, 0},
      {FrameDropKind::NoLink, false, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(frame_drop_kind_name(c.kind)) + (c.known ? " known" : " unknown"));
    testing::LogCapture logs;
    auto link = std::make_shared<FakeLink>();
    link->known = c.known;
    report_frame_dropped(link, "conn-123456789", c.kind);
    EXPECT_EQ(link->calls, c.calls);
    EXPECT_EQ(logs.count("the radio DISCARDED a control frame this device believed it had sent"), 1u);
    EXPECT_EQ(logs.count("BLE control frame over the link's notify cap — OUR chunking is wrong for this link; "
                         "shrunk to the floor so the retransmit fits"),
              c.chunking_errors);
  }
}

TEST(ReportFrameDropped, CoreGoneDoesNothing) {
  testing::LogCapture logs;
  std::weak_ptr<FrameDropTarget> gone;
  {
    auto link = std::make_shared<FakeLink>();
    gone = link;
  }
  report_frame_dropped(gone, "c", FrameDropKind::NoLink);
  EXPECT_TRUE(logs.events().empty());
}

}  // namespace qv::ports::detail_frame_drop_report_test
