#include "desktop/clipboard/paste_progress.h"

#include <gtest/gtest.h>

#include "testing/manual_clock.h"

namespace qv::desktop::clipboard {
namespace {

using fpipc::FpFetchProgress;
using Phase = FpFetchProgress::Phase;

class PasteProgressTest : public ::testing::Test {
 protected:
  PasteProgressTest()
      : publisher({[this](const std::string& p) { events.push_back(p); },
                   [this](const PasteTrayUpdate& u) { tray.push_back(u); },
                   [](const std::string& id) -> std::optional<std::string> {
                     if (id.starts_with("7-")) return std::string("clip-7");
                     return std::nullopt;
                   },
                   [this](const std::string& clip) { failed_clips.push_back(clip); }},
                  {}, clock) {}
  void report(Phase phase, const std::string& id, std::uint64_t total, std::uint64_t bytes, std::string message = {}) {
    publisher.publish_paste_progress({phase, total, bytes, id, "name-" + id, std::move(message)});
  }

  testing::ManualClock clock;
  std::vector<std::string> events;
  std::vector<PasteTrayUpdate> tray;
  std::vector<std::string> failed_clips;
  PasteProgressPublisher publisher;
};

TEST_F(PasteProgressTest, PayloadsOfThePhases) {
  EXPECT_EQ(PasteProgressPublisher::payload_of({Phase::Started, 10, 5, "7-1", "a.txt", {}}),
            R"({"bytes":0,"error":null,"itemId":"7-1","name":"a.txt","phase":"started","size":10})");
  EXPECT_EQ(PasteProgressPublisher::payload_of({Phase::Progress, 10, 5, "7-1", "a.txt", {}}),
            R"({"bytes":5,"error":null,"itemId":"7-1","name":"a.txt","phase":"progress","size":10})");
  EXPECT_EQ(PasteProgressPublisher::payload_of({Phase::Failed, 10, 5, "7-1", "a.txt", "gone"}),
            R"({"bytes":0,"error":"gone","itemId":"7-1","name":"a.txt","phase":"failed","size":0})");
}

TEST_F(PasteProgressTest, OnePasteShowsTheRingAndClearsIt) {
  report(Phase::Started, "7-1", 1000, 0);
  report(Phase::Progress, "7-1", 1000, 400);
  report(Phase::Progress, "7-1", 1000, 400);  // same percentage, not 200 ms later: no redraw
  clock.advance(200);
  report(Phase::Progress, "7-1", 1000, 400);
  report(Phase::Done, "7-1", 1000, 1000);
  ASSERT_EQ(events.size(), 5u);
  ASSERT_EQ(tray.size(), 4u);
  EXPECT_EQ(tray[0], (PasteTrayUpdate{false, 0, {{"name-7-1", 1000, 0}}}));
  EXPECT_EQ(tray[1].percent, 40u);
  EXPECT_EQ(tray[2].percent, 40u);
  EXPECT_TRUE(tray[3].clear);
  EXPECT_TRUE(failed_clips.empty());
}

TEST_F(PasteProgressTest, TwoPastesShareOneRing) {
  report(Phase::Started, "7-1", 100, 0);
  report(Phase::Started, "7-2", 300, 0);
  report(Phase::Progress, "7-1", 100, 50);
  report(Phase::Progress, "7-2", 300, 150);
  EXPECT_EQ(tray.back().percent, 50u);
  const std::size_t drawn = tray.size();
  report(Phase::Done, "7-2", 300, 300);
  ASSERT_EQ(tray.size(), drawn + 1) << "redrawn at once with the one left, at the same 50 %";
  EXPECT_EQ(tray.back(), (PasteTrayUpdate{false, 50, {{"name-7-1", 100, 50}}}));
  report(Phase::Progress, "7-1", 0, 50);  // an item whose size was not known
  EXPECT_EQ(tray.back().percent, 0u);
  report(Phase::Done, "7-1", 100, 100);
  EXPECT_TRUE(tray.back().clear);
}

TEST_F(PasteProgressTest, ARangedFetchStaysAndAFailureReachesTheClip) {
  report(Phase::Progress, "9-0", 1000, 600);  // a range that ended before the end
  EXPECT_FALSE(tray.back().clear);
  report(Phase::Failed, "9-0", 0, 0, "gone");
  EXPECT_TRUE(failed_clips.empty()) << "not an item of the mounted clip";
  report(Phase::Failed, "7-3", 0, 0, "gone");
  EXPECT_EQ(failed_clips, (std::vector<std::string>{"clip-7"}));
}

}  // namespace
}  // namespace qv::desktop::clipboard
