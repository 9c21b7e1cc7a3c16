/*
 * Feeds clipboard events to a ClipboardApplier and checks what they leave behind: the contents of
 * a simulated clipboard, the clip the applier holds and the events recorded by the app handle.
 * ApplyRig wires these together around one shared board and PasteboardState, so a watcher built on
 * the same two sees the applier's writes as the program's own. The last two tests build a second
 * applier with a PasteMountSlot, which they fill before the first event, to cover offers that name
 * paths inside a mount.
 */
#include "desktop/clipboard/clipboard_apply.h"

#include <gtest/gtest.h>

#include "desktop/clipboard/clipboard_watcher.h"
#include "desktop/clipboard/pasteboard_targets.h"
#include "desktop/clipboard/simulated_pasteboard.h"
#include "testing/manual_clock.h"
#include "testing/recording_app_handle.h"

namespace qv::desktop::clipboard {
namespace {

namespace ev = qv::clipboard_events;
using qv::clipboard::ClipStreamFile;

// Serves file lists from a map. An id missing from it makes open fail, which the expired-clip test
// relies on; fetch and read do no work, since these tests look at names and offers and never at
// bytes.
class FakeSource final : public ClipSource {
 public:
  std::map<std::string, std::vector<ClipStreamFile>> clips;
  bool alive() override { return true; }
  Status fetch(std::string_view) override { return {}; }
  Result<std::vector<ClipStreamFile>> open(std::string_view id) override {
    const auto it = clips.find(std::string(id));
    if (it == clips.end()) return fail(ErrorKind::InvalidArgument, fmt::format("no streamable clipboard clip {}", id));
    return it->second;
  }
  Result<std::size_t> read(std::string_view, std::string_view, std::uint64_t, std::span<std::uint8_t>) override {
    return 0;
  }
};

// Sharing counts as enabled here, so a watcher gets past its enabled checks and a text it took for
// a user's copy would land in texts. That is what gives an empty texts its meaning.
class NoPublish final : public ClipPublisher {
 public:
  std::vector<std::string> texts;
  bool enabled() override { return true; }
  Status publish_text(std::string t) override {
    texts.push_back(std::move(t));
    return {};
  }
  Status publish_files(std::vector<std::filesystem::path>) override { return {}; }
};

struct ApplyRig {
  std::shared_ptr<testing::RecordingAppHandle> app = std::make_shared<testing::RecordingAppHandle>();
  std::shared_ptr<SimulatedPasteboard> board = std::make_shared<SimulatedPasteboard>();
  // Reports the program as focused, so focus checks pass whatever the clock says.
  std::shared_ptr<PasteboardState> state = std::make_shared<PasteboardState>([] { return FocusRecord{true, 0}; });
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  // Built without a mount slot, so a pending clip is offered through this applier as the bare
  // claim, with no file targets.
  std::shared_ptr<ClipboardApplier> applier = std::make_shared<ClipboardApplier>(app, board, state, source);

  ApplyRig() {
    // c1 is a single top-level file, while both files of c2 lie under the folder "two" and so make
    // one top-level entry.
    source->clips["c1"] = {{"one.txt", 3}};
    source->clips["c2"] = {{"two/a", 1}, {"two/b", 2}};
  }
  std::vector<std::pair<std::string, std::string>> events() const { return app->events(); }
  // The size 3 fits both clips: one.txt has 3 bytes, and "two" has 1 + 2. The name is chosen
  // before id is moved into the result.
  static ev::FilesPending pending(std::string id) {
    transfer::FileMeta f;
    f.file_name = id == "c1" ? "one.txt" : "two";
    f.size = 3;
    return {std::move(id), "dev-a", {f}};
  }
  // True only when the claim is the sole target on an owned board; an offer that also names files
  // gives false. The size is tested before element 0 is touched, so an empty board is fine.
  bool offered() { return board->owned() && board->contents().size() == 1 && board->contents()[0].first == target::kSelfClaim; }
};

TEST(ClipboardApply, RemoteTextReplacesTheClipboardAndIsNotPublishedBack) {
  ApplyRig rig;
  rig.board->copy({{"UTF8_STRING", "old"}, {"image/png", "P"}});
  auto publisher = std::make_shared<NoPublish>();
  // Built after the "old" copy, so its constructor takes that change count as already seen and the
  // applier's write is the one change left for poll_once to judge.
  ClipboardWatcher watcher({rig.board, rig.state, publisher, rig.app, std::nullopt, {}, &system_clock(), {}});
  rig.applier->on_clipboard_event(ev::Text{"c9", "dev-a", "hi \"there\""});
  SimulatedPasteboard::Contents want;
  // The comparison covers order and length too, so it also proves that the old text and the image
  // are gone.
  for (const auto t : kTextTargets) want.emplace_back(std::string(t), "hi \"there\"");
  EXPECT_EQ(rig.board->contents(), want);
  // The change count has moved, so the poll has to recognise it as the own write recorded in the
  // shared state and stop there, without publishing.
  watcher.poll_once();
  EXPECT_TRUE(publisher->texts.empty());
  EXPECT_EQ(rig.events(), (std::vector<std::pair<std::string, std::string>>{
                              {"onClipboardText", R"({"clipId":"c9","originDevice":"dev-a","text":"hi \"there\""})"}}));
}

TEST(ClipboardApply, ASecondPendingClipReplacesTheClaimAndTheFirstsFailureOnlyEmits) {
  ApplyRig rig;
  rig.applier->on_clipboard_event(rig.pending("c1"));
  rig.applier->on_clipboard_event(rig.pending("c2"));
  ASSERT_TRUE(rig.offered());
  // Drops the events of the two pending clips, so that the exact comparison below sees the failure
  // alone.
  rig.app->clear();
  // By now c2 holds the claim, so a failure naming c1 must be matched by clip id and not applied
  // to whatever is on offer.
  rig.applier->on_clipboard_event(ev::Failed{"c1", "clip-source-gone"});
  EXPECT_TRUE(rig.offered());
  EXPECT_EQ(rig.applier->held_clip()->clip_id, "c2");
  EXPECT_EQ(rig.events(), (std::vector<std::pair<std::string, std::string>>{
                              {"onClipboardFailed", R"({"clipId":"c1","error":"clip-source-gone"})"}}));
}

TEST(ClipboardApply, WhichFailureCodesKeepTheOffer) {
  struct Case {
    const char* code;
    bool user_copied_since;
    // Serves for the held clip as well: the offer and the applier's record of it stay or go
    // together.
    bool offer_left;
    bool user_copy_left;
  };
  // A timeout or an unreachable source keeps the offer, while a source that is gone or a clip that
  // expired withdraws it. In the last row the user's copy has already replaced the offer, so the
  // failure must forget the clip without clearing the board.
  const Case cases[] = {
      {"clip-timed-out", false, true, false},
      {"clip-source-unreachable", false, true, false},
      {"clip-source-gone", false, false, false},
      {"clip-expired", false, false, false},
      {"clip-source-gone", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code) + (c.user_copied_since ? " after a copy" : ""));
    ApplyRig rig;
    rig.applier->on_clipboard_event(rig.pending("c2"));
    ASSERT_TRUE(rig.offered());
    if (c.user_copied_since) rig.board->copy({{"UTF8_STRING", "mine"}});
    // Taken after the user's copy and before the failure, so that an own write recorded while
    // handling the failure shows up as a difference.
    const auto own_before = rig.state->last_own_change_count();
    rig.applier->on_clipboard_event(ev::Failed{"c2", c.code});
    EXPECT_EQ(rig.offered(), c.offer_left);
    EXPECT_EQ(rig.applier->held_clip().has_value(), c.offer_left);
    // In the first four rows "mine" was never copied, so the comparison is false whether or not
    // the offer remains.
    EXPECT_EQ(rig.board->contents() == (SimulatedPasteboard::Contents{{"UTF8_STRING", "mine"}}), c.user_copy_left);
    // A copy the user made is never recorded as the program's own.
    if (c.user_copied_since) EXPECT_EQ(rig.state->last_own_change_count(), own_before);
    EXPECT_EQ(rig.events().back().first, "onClipboardFailed");
  }
}

TEST(ClipboardApply, AClipNoLongerStreamableFailsWithClipExpiredAndClearsTheOfferBefore) {
  ApplyRig rig;
  rig.applier->on_clipboard_event(rig.pending("c1"));
  ASSERT_TRUE(rig.offered());
  rig.app->clear();
  // The source has no clip "gone", so open fails. The earlier offer of c1 has to go as well,
  // although c1 itself did not fail.
  rig.applier->on_clipboard_event(rig.pending("gone"));
  EXPECT_FALSE(rig.offered());
  EXPECT_FALSE(rig.applier->held_clip());
  const auto events = rig.events();
  ASSERT_EQ(events.size(), 2u);
  // Order matters: the failure is reported first, and the pending event still follows it.
  EXPECT_EQ(events[0], (std::pair<std::string, std::string>{"onClipboardFailed", R"({"clipId":"gone","error":"clip-expired"})"}));
  EXPECT_EQ(events[1].first, "onClipboardFilesPending");
}

TEST(ClipboardApply, AClipWithNoSafePathOffersNothing) {
  ApplyRig rig;
  rig.board->copy({{"UTF8_STRING", "mine"}});
  // The path climbs out of its folder, which leaves the clip with no usable file. No claim is
  // written then, and the user's text stays.
  rig.source->clips["bad"] = {{"../x", 1}};
  rig.applier->on_clipboard_event(rig.pending("bad"));
  EXPECT_EQ(rig.board->contents(), (SimulatedPasteboard::Contents{{"UTF8_STRING", "mine"}}));
  EXPECT_FALSE(rig.applier->held_clip());
}

TEST(ClipboardApply, FilesPendingIsEmittedWithTheMainLoopUnreachableAndFilesReadyPutsTheFiles) {
  ApplyRig rig;
  // The offer cannot reach the board in this state, but the event must go out all the same:
  // telling the page does not depend on the clipboard write.
  rig.board->main_reachable = false;
  rig.applier->on_clipboard_event(rig.pending("c1"));
  EXPECT_EQ(rig.events(), (std::vector<std::pair<std::string, std::string>>{
                              {"onClipboardFilesPending",
                               R"({"clipId":"c1","originDevice":"dev-a","files":[{"name":"one.txt","size":3}]})"}}));
  EXPECT_FALSE(rig.offered());

  rig.board->main_reachable = true;
  rig.app->clear();
  // The files are written although the claim never reached the board. The space in the path
  // becomes %20 in both targets; the first starts with "copy" and has no final line break, while
  // the URI list ends its line with CRLF.
  rig.applier->on_clipboard_event(ev::FilesReady{"c1", {"/s/one 1.txt"}});
  EXPECT_EQ(rig.board->contents(), (SimulatedPasteboard::Contents{
                                       {"x-special/gnome-copied-files", "copy\nfile:///s/one%201.txt"},
                                       {"text/uri-list", "file:///s/one%201.txt\r\n"}}));
  EXPECT_EQ(rig.events(), (std::vector<std::pair<std::string, std::string>>{
                              {"onClipboardFilesReady", R"({"clipId":"c1","localPaths":["/s/one 1.txt"]})"}}));
  // The claim is settled: a later failure of the clip touches nothing.
  EXPECT_FALSE(rig.applier->resolve_clip_claim("c1", ClipClaim::Failed{"x"}));
}

TEST(ClipboardApply, AFileClipIsMountedAndOfferedAsPathsIntoTheMountWhenItsRootIsKnown) {
  struct Case {
    const char* name;
    bool mount;
    std::optional<std::filesystem::path> root;
    std::vector<std::filesystem::path> offered;  // the files under both file targets
  };
  // In the second row the mount takes the clip but has no root yet, so no path can be named and
  // the offer is the claim alone. In the third, the two files of c2 share the folder "two", so one
  // path is offered and not two.
  const Case cases[] = {
      {"no file provider", false, std::nullopt, {}},
      {"a mount not shown yet", true, std::nullopt, {}},
      {"a shown mount", true, "/run/fp/quorvane-clips", {"/run/fp/quorvane-clips/two"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApplyRig rig;
    auto slot = std::make_shared<PasteMountSlot>();
    int signals = 0;
    auto mount = std::make_shared<PasteMount>([&] { ++signals; });
    if (c.mount) slot->set({mount, c.root});
    // Shares the rig's board, state and source; only the slot is new.
    auto applier = std::make_shared<ClipboardApplier>(rig.app, rig.board, rig.state, rig.source, slot);
    applier->on_clipboard_event(rig.pending("c2"));
    // The mount holds the clip whether or not it is shown yet.
    const auto mounted = mount->mounted();
    ASSERT_EQ(mounted.has_value(), c.mount);
    if (c.mount) {
      EXPECT_EQ(mounted->first, "c2");
      EXPECT_EQ(mounted->second.size(), 3u) << "the folder and its two files";
      EXPECT_EQ(signals, 1);
      EXPECT_GT(mount->paste_window_until_ms(), 0u);
    }
    SimulatedPasteboard::Contents want;
    if (!c.offered.empty()) want = files_offer(c.offered);
    // The claim comes after the file targets, and without a known root it is the only entry.
    want.emplace_back(std::string(target::kSelfClaim), "1");
    EXPECT_EQ(rig.board->contents(), want);
    // What the file manager reads there names the mount, and the watcher
    // takes none of it for a copy to publish.
    EXPECT_EQ(read_pasteboard_files(*rig.board), std::vector<std::filesystem::path>{});
    // With no offered paths the front entry is the claim itself, whose "1" parses to no files and
    // so matches the empty list.
    EXPECT_EQ(parse_gnome_copied_files(want.front().second), c.offered);
  }
}

TEST(ClipboardApply, AFileRequestAfterThePasteWindowOpensItForTheUserAndIsBlockedForOthers) {
  // Far above focus_ms, so the focus time of 0 set below counts as long past.
  testing::ManualClock clock(1'700'000'000'000);
  ApplyRig rig;
  FocusRecord focus{false, 0};
  // The lambda reads focus by reference, so assigning to it later changes what the applier sees.
  // The applier built below takes this state; the rig's own keeps the first one.
  rig.state = std::make_shared<PasteboardState>([&] { return focus; });
  auto slot = std::make_shared<PasteMountSlot>();
  // The mount and the applier share the manual clock, so the window's end and the checks against
  // it use the same time.
  auto mount = std::make_shared<PasteMount>(std::function<void()>{}, clock);
  slot->set({mount, "/run/fp/quorvane-clips"});
  ClipboardTimings timings;
  auto applier = std::make_shared<ClipboardApplier>(rig.app, rig.board, rig.state, rig.source, slot, timings, clock);
  applier->on_clipboard_event(rig.pending("c2"));
  const std::uint64_t offered_until = mount->paste_window_until_ms();
  auto blocked = [&] {
    std::size_t n = 0;
    // The comparison adds 1 for an exact match and 0 otherwise, so the pending event is not
    // counted.
    for (const auto& [name, payload] : rig.events()) n += payload == R"({"clipId":"c2","error":"clip-blocked"})";
    return n;
  };
  const auto uris = "copy\nfile:///run/fp/quorvane-clips/two";

  // A clipboard manager reads the offer at once: the window is open, nothing happens.
  EXPECT_EQ(rig.board->request(target::kGnomeCopiedFiles), uris);
  EXPECT_EQ(mount->paste_window_until_ms(), offered_until);
  EXPECT_EQ(blocked(), 0u);

  // After the window, with no recent focus: blocked, at most once per 2000 ms, the paths given still.
  clock.advance(timings.paste_window_ms);
  // Exactly paste_window_ms (120,000 ms) after the offer already counts as past the window.
  EXPECT_EQ(rig.board->request(target::kGnomeCopiedFiles), uris);
  EXPECT_EQ(rig.board->request(target::kUriList), "file:///run/fp/quorvane-clips/two\r\n");
  // Two requests for different file targets gave one report: the limit goes by clip and not by
  // target.
  EXPECT_EQ(blocked(), 1u);
  // At 1,999 ms after the report a request stays quiet; the one further millisecond below makes
  // 2,000 and lets the next report through.
  clock.advance(timings.clip_blocked_ms - 1);
  (void)rig.board->request(target::kGnomeCopiedFiles);
  EXPECT_EQ(blocked(), 1u);
  clock.advance(1);
  (void)rig.board->request(target::kGnomeCopiedFiles);
  EXPECT_EQ(blocked(), 2u);
  EXPECT_EQ(mount->paste_window_until_ms(), offered_until) << "a blocked request opens nothing";
  // A target that is no file asks for nothing.
  (void)rig.board->request(target::kSelfClaim);
  EXPECT_EQ(blocked(), 2u);

  // The user was in the program a moment ago: the window opens again for them.
  focus = {false, clock.unix_ms() - timings.focus_ms};
  // The focus ended exactly focus_ms (5,000 ms) ago, which still counts as recent. The new window
  // runs from this request and not from the old end.
  EXPECT_EQ(rig.board->request(target::kGnomeCopiedFiles), uris);
  EXPECT_EQ(mount->paste_window_until_ms(), clock.unix_ms() + timings.paste_window_ms);
  EXPECT_EQ(blocked(), 2u);
}

}  // namespace
}  // namespace qv::desktop::clipboard
