/*
 * Tests the serve book with scripted steps and the clip store with a manual clock. The book takes
 * its time as an argument, so its cases are plain tables of offsets; the store reads a clock, so
 * those tests advance it by hand and no test sleeps through real minutes. Two of the store tests
 * wait on a second thread and read its results only after joining it.
 */
#include "core/services/clipboard/clip_serve.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "testing/joined_thread.h"
#include "testing/manual_clock.h"

namespace qv::clipboard {
namespace {

// Step times are offsets from this wall-clock base.
constexpr std::uint64_t kT0 = 1'700'000'000'000;

// A "finish" step leaves `admitted` out; it is then false and is not looked at.
struct BookStep {
  std::string what;  // "admit" or "finish"
  std::string peer;
  std::string clip;
  std::uint64_t at_ms;
  bool admitted;  // for "admit"
};

struct BookCase {
  std::string name;
  std::vector<BookStep> steps;
};

// GoogleTest finds this by name lookup and prints the case's name in place of its raw bytes.
void PrintTo(const BookCase& c, std::ostream* os) { *os << c.name; }

class ClipServeBookCases : public ::testing::TestWithParam<BookCase> {};

TEST_P(ClipServeBookCases, AdmitsAndRefusesInOrder) {
  // One book serves the whole case, so each step depends on the entries left by those before it.
  ClipServeBook book;
  const ClipboardTimings timings;
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const auto& s = GetParam().steps[i];
    if (s.what == "finish") {
      book.finish(s.peer, s.clip, kT0 + s.at_ms);
      continue;
    }
    EXPECT_EQ(book.admit(s.peer, s.clip, kT0 + s.at_ms, timings), s.admitted) << "step " << i;
  }
}

// The peers in the first case ask for one clip, so only the overall cap can refuse the fifth. In
// the throttle case the finishes at 100 and 300 are 9,999 and 9,799 ms old at the third fetch, and
// both count; another peer or another clip is still admitted, because the throttle goes by pair.
INSTANTIATE_TEST_SUITE_P(
    Caps, ClipServeBookCases,
    ::testing::Values(
        BookCase{"FifthConcurrentServeAcrossPeersIsRefused",
                 {{"admit", "p1", "c1", 0, true},
                  {"admit", "p2", "c1", 0, true},
                  {"admit", "p3", "c1", 0, true},
                  {"admit", "p4", "c1", 0, true},
                  {"admit", "p5", "c1", 0, false},
                  {"finish", "p1", "c1", 1},
                  {"admit", "p5", "c1", 2, true}}},
        BookCase{"ThirdConcurrentServeForOnePeerIsRefused",
                 {{"admit", "p1", "c1", 0, true},
                  {"admit", "p1", "c2", 0, true},
                  {"admit", "p1", "c3", 0, false},
                  {"admit", "p2", "c3", 0, true}}},
        BookCase{"ASecondServeOfOnePairInFlightIsRefused",
                 {{"admit", "p1", "c1", 0, true}, {"admit", "p1", "c1", 5, false}}},
        BookCase{"ThirdFetchWithinTenSecondsOfTwoFinishedServesIsRefused",
                 {{"admit", "p1", "c1", 0, true},
                  {"finish", "p1", "c1", 100},
                  {"admit", "p1", "c1", 200, true},
                  {"finish", "p1", "c1", 300},
                  {"admit", "p1", "c1", 100 + 9'999, false},
                  {"admit", "p2", "c1", 100 + 9'999, true},
                  {"admit", "p1", "c2", 100 + 9'999, true}}},
        BookCase{"TheReServeThrottleEndsAfterTheShortWindow",
                 {{"admit", "p1", "c1", 0, true},
                  {"finish", "p1", "c1", 100},
                  {"admit", "p1", "c1", 200, true},
                  {"finish", "p1", "c1", 300},
                  {"admit", "p1", "c1", 300 + 10'000, true}}},
        BookCase{"AnInFlightServeOlderThanThirtyMinutesNoLongerCounts",
                 {{"admit", "p1", "c1", 0, true},
                  {"admit", "p1", "c1", 1'799'999, false},
                  {"admit", "p1", "c1", 1'800'000, true}}}),
    [](const auto& info) { return info.param.name; });

// A clip whose files are already known. The store only keeps the path and does not open it, so the
// file need not exist.
ServedClip ready_clip() {
  ServedClip c;
  c.files = std::vector<ServedFile>{ServedFile{{}, "/tmp/a"}};
  return c;
}

TEST(ServedClipStore, ANewCopyDropsTheOldClipUnlessAServeOfItRuns) {
  testing::ManualClock clock;
  ServedClipStore store(clock);
  store.install("old", ready_clip());
  ASSERT_TRUE(store.begin_serve("old", 7'200));
  // Prunes with "old" no longer current but with one active serve and its keep-until ahead, so it
  // survives until finish brings the count to zero.
  store.install("new", ready_clip());
  EXPECT_TRUE(store.contains("old")) << "a serve under way keeps its clip";
  store.finish("old");
  EXPECT_FALSE(store.contains("old"));
  EXPECT_EQ(store.current(), "new");
  store.take();
  EXPECT_FALSE(store.contains("new"));
  EXPECT_FALSE(store.begin_serve("new", 7'200));
}

TEST(ServedClipStore, AServeStopsKeepingItsClipPastKeepUntil) {
  testing::ManualClock clock;
  ServedClipStore store(clock);
  store.install("old", ready_clip());
  ASSERT_TRUE(store.begin_serve("old", 7'200));
  store.take();
  ASSERT_TRUE(store.contains("old"));
  // 7,200 seconds in milliseconds, which lands exactly on keep-until; a time equal to it already
  // counts as expired.
  clock.advance(7'200'000);
  // The id matches no clip, so the active count of "old" stays at one and only the expired time
  // can let it go.
  store.finish("nothing");  // any prune
  EXPECT_FALSE(store.contains("old"));
}

TEST(ServedClipStore, AServeWaitsForTheBackgroundManifestThenGetsItsFiles) {
  testing::ManualClock clock;
  ServedClipStore store(clock);
  // An entry without files is pending; being current, it is not pruned while the thread waits.
  store.install("big", ServedClip{});
  std::atomic<int> outcome{-1};
  std::size_t got = 0;
  // The first callable removes the clip, which would end the wait with Gone.
  testing::JoinedThread serve([&] { store.remove("big"); }, [&] {
    auto r = store.wait_files("big", clock.mono_ms() + 1'800'000);
    got = r.files.size();
    outcome = static_cast<int>(r.outcome);
  });
  // Works in either order: if the files arrive before the thread starts waiting, its first look
  // finds them.
  ASSERT_TRUE(store.set_files("big", ready_clip().files.value()));
  serve.join();
  EXPECT_EQ(outcome.load(), static_cast<int>(ServedFilesLookup::Outcome::Ready));
  EXPECT_EQ(got, 1U);
}

TEST(ServedClipStore, AServeGivesUpAtTheManifestBoundAndAGoneClipIsNotServable) {
  testing::ManualClock clock;
  ServedClipStore store(clock);
  store.install("big", ServedClip{});
  std::atomic<int> outcome{-1};
  // Fixed before the thread starts. Computed inside it, the deadline could fall after the advance
  // below and never be reached.
  const std::uint64_t deadline = clock.mono_ms() + 1'800'000;
  testing::JoinedThread serve([&] { store.remove("big"); }, [&] {
    outcome = static_cast<int>(store.wait_files("big", deadline).outcome);
  });
  clock.advance(1'800'000);
  // Advancing may not wake the waiter by itself; without this call it would notice at its next 50
  // ms recheck.
  store.wake_waiters();
  serve.join();
  EXPECT_EQ(outcome.load(), static_cast<int>(ServedFilesLookup::Outcome::GaveUp));
  // A missing clip is reported before the deadline is looked at, so this returns at once with
  // Gone, not GaveUp.
  EXPECT_EQ(store.wait_files("absent", clock.mono_ms()).outcome, ServedFilesLookup::Outcome::Gone);
  // Giving up leaves the entry in place, still pending and current, so a later manifest could
  // still fill it.
  EXPECT_TRUE(store.remove("big")) << "the pending clip was current";
  EXPECT_FALSE(store.set_files("big", {})) << "a manifest for a removed clip is dropped";
}

}  // namespace
}  // namespace qv::clipboard
