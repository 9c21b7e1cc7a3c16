/*
 * Checks the clipboard service and its history rows at the exact edges of their rules: one
 * millisecond, byte or row either side of a bound. Times are passed in as numbers around one fixed
 * moment, so no test sleeps or reads a clock. Clips are fed through the service's public calls,
 * and results are read from its locked fields and from a listener that records events. Tests that
 * try several cases build a new service or history for each, since an accepted clip moves the
 * clock that judges the next one.
 */
#include "core/services/clipboard/clipboard_service.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/services/clipboard/recording_clip_listener_internal.h"

#include <algorithm>
#include <string>
#include <vector>

namespace qv::clipboard {
namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;
// 64 characters each, and 'a' sorts before 'b', which the equal-time cases rely on: device B wins
// a tie against A.
const std::string kDevA(64, 'a');
const std::string kDevB(64, 'b');

using clip_test::RecordingClipListener;

// The kind stays at its default, which the service handles as text.
ClipRecord text_clip(std::string id, std::string origin, std::int64_t ts, std::string text = "hi") {
  ClipRecord r;
  r.clip_id = std::move(id);
  r.origin_device = std::move(origin);
  r.ts_ms = ts;
  r.text = std::move(text);
  return r;
}

// One byte fills the whole digest and another the whole file id, so tests can vary content and
// identity apart. A digest of 0 stands for a file not yet digested and selects the longer stall
// limit.
transfer::FileMeta file_meta(std::string name, std::uint64_t size, std::uint8_t digest, std::uint8_t id) {
  transfer::FileMeta m;
  m.file_name = std::move(name);
  m.size = size;
  m.sha256.fill(digest);
  m.file_id.fill(id);
  return m;
}

// The origin is fixed to device B, so these clips arrive as remote ones for a service acting as
// device A.
ClipRecord file_clip(std::string id, std::int64_t ts, std::vector<transfer::FileMeta> files,
                     std::optional<std::vector<std::string>> rel_paths = std::nullopt) {
  ClipRecord r;
  r.clip_id = std::move(id);
  r.origin_device = kDevB;
  r.kind = ClipKind::Files;
  r.ts_ms = ts;
  r.files = std::move(files);
  r.rel_paths = std::move(rel_paths);
  return r;
}

// Pads to 32 characters, so ids sort in number order in the service's maps: 7 becomes 31 zeros and
// a 7. Meant for numbers of zero and up, as a minus sign would end up amid the zeros.
std::string hex_id(int n) {
  std::string s = std::to_string(n);
  return std::string(32 - s.size(), '0') + s;
}

class ClipboardServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new service starts switched off and would refuse every clip, so sharing is turned on
    // first. The listener goes in afterwards, which keeps set-up out of its record.
    service.apply_enabled(true);
    service.set_listener(listener);
  }
  ClipboardService service;
  std::shared_ptr<RecordingClipListener> listener = std::make_shared<RecordingClipListener>();
};

// Both limits are inclusive: a clip exactly 60,000 ms ahead or 65,536 bytes long is taken, and one
// more is refused. The remaining cases walk the order by time and then device id, where an exact
// repeat counts as stale.
TEST_F(ClipboardServiceTest, RemoteClipsAreRefusedInOrderOfTheRules) {
  struct Case {
    const char* what;
    std::optional<ClipRecord> before;  // accepted first
    ClipRecord clip;
    std::optional<ClipErrorCode> refused;
  };
  const Case cases[] = {
      {"60,000 ms ahead", std::nullopt, text_clip("c", kDevB, kNow + 60'000), std::nullopt},
      {"60,001 ms ahead", std::nullopt, text_clip("c", kDevB, kNow + 60'001), ClipErrorCode::FutureTs},
      {"65,536-byte text", std::nullopt, text_clip("c", kDevB, kNow, std::string(65'536, 'x')), std::nullopt},
      {"65,537-byte text", std::nullopt, text_clip("c", kDevB, kNow, std::string(65'537, 'x')),
       ClipErrorCode::PayloadTooLarge},
      {"same time, greater device", text_clip("p", kDevA, kNow), text_clip("c", kDevB, kNow), std::nullopt},
      {"same time, smaller device", text_clip("p", kDevB, kNow), text_clip("c", kDevA, kNow), ClipErrorCode::Stale},
      {"a repeat", text_clip("p", kDevB, kNow), text_clip("p", kDevB, kNow), ClipErrorCode::Stale},
      {"older", text_clip("p", kDevA, kNow), text_clip("c", kDevB, kNow - 1), ClipErrorCode::Stale},
      {"newer", text_clip("p", kDevB, kNow), text_clip("c", kDevA, kNow + 1), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new service per case, because a clock left by the previous clip would turn later ones
    // stale.
    ClipboardService s;
    s.apply_enabled(true);
    if (c.before) {
      ASSERT_FALSE(s.accept_remote_clip(*c.before, kNow, "").has_value());
    }
    const auto got = s.accept_remote_clip(c.clip, kNow, "");
    EXPECT_EQ(got ? std::optional(got->code) : std::nullopt, c.refused) << (got ? got->message : "");
    const auto clock = s.state.with([](const ClipState& st) { return st.clock; });
    // The clock is compared only after acceptance; it must then name the clip just taken.
    if (!c.refused) {
      EXPECT_EQ(clock, (ClipClock{c.clip.ts_ms, c.clip.origin_device}));
    }
  }
  // Never switched on, so the first rule refuses a clip that would pass the others.
  ClipboardService off;
  EXPECT_EQ(off.accept_remote_clip(text_clip("c", kDevB, kNow), kNow, "")->code, ClipErrorCode::Disabled);
}

TEST_F(ClipboardServiceTest, AnAcceptedTextIsToldAndIsNotEchoedBackWithinTheEchoWindow) {
  ASSERT_FALSE(service.accept_remote_clip(text_clip("c1", kDevB, kNow, "copied"), kNow, "").has_value());
  EXPECT_EQ(listener->of<clipboard_events::Text>(),
            (std::vector<clipboard_events::Text>{{"c1", kDevB, "copied"}}));
  EXPECT_EQ(service.history.with([](const ClipHistory& h) { return h.rows.size(); }), 1u);
  const auto key = text_clip_content_key("copied");
  struct Case {
    std::int64_t after;
    EchoVerdict want;
  };
  // The window includes its last millisecond: at 600,000 the text is still an echo, at 600,001 it
  // is a new copy.
  for (const auto& c : {Case{600'000, EchoVerdict::Skip}, Case{600'001, EchoVerdict::Publish}}) {
    // The check may change the state it is given, so each case works on its own copy and the first
    // cannot influence the second.
    ClipState copy = service.state.with([](const ClipState& s) { return s; });
    EXPECT_EQ(run_echo_check(copy, key, kNow + c.after, kDevA, service.timings.echo_ms), c.want) << c.after;
  }
}

TEST_F(ClipboardServiceTest, AFileClipIsHeldPendingWithItsStream) {
  // Two files share the path "d/a.txt" to force a name clash, and the second has digest 0 to make
  // the clip undigested.
  const auto clip = file_clip(hex_id(1), kNow,
                              {file_meta("a.txt", 3, 1, 1), file_meta("a.txt", 4, 0, 2), file_meta("b", 5, 1, 3)},
                              std::vector<std::string>{"d/a.txt", "d/a.txt", "loose"});
  ASSERT_FALSE(service.accept_remote_clip(clip, kNow, "").has_value());
  const auto pending = service.state.with([](const ClipState& s) { return s.pending; });
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending.begin()->second.rel_paths, clip.rel_paths);
  auto opened = service.streams.open(clip.clip_id);
  ASSERT_TRUE(opened.has_value());
  // The clash is settled by a number before the extension, and sizes stay with their files in the
  // order sent.
  EXPECT_EQ(*opened, (std::vector<ClipStreamFile>{{"d/a.txt", 3}, {"d/a (2).txt", 4}, {"loose", 5}}));
  const bool stall_mark = service.streams.change(
      [&](ClipStreamTable::Entries& e, std::uint64_t&) { return e.at(clip.clip_id).stall_mark; });
  EXPECT_TRUE(stall_mark);  // the second file has no digest yet
  ASSERT_EQ(listener->of<clipboard_events::FilesPending>().size(), 1u);
  EXPECT_EQ(listener->of<clipboard_events::FilesPending>()[0].files, *clip.files);

  // Paths of another count than the files are not kept.
  const auto odd = file_clip(hex_id(2), kNow + 1, {file_meta("x", 1, 1, 4)}, std::vector<std::string>{"a", "b"});
  // Stamped one millisecond later, as the clock left by the first clip would refuse an equal
  // repeat time from the same device. Two paths for one file leave the clip accepted without
  // paths.
  ASSERT_FALSE(service.accept_remote_clip(odd, kNow, "").has_value());
  EXPECT_FALSE(service.state.with([&](const ClipState& s) { return s.pending.at(odd.clip_id).rel_paths; }));
}

TEST_F(ClipboardServiceTest, PendingClipsBeyondEightLoseTheOldestIdleOne) {
  // Clips are stamped 0 to 8 ms after kNow, so each is newer than the last and none is stale. The
  // ninth makes nine pending entries, and one has to go.
  for (int i = 0; i < 9; ++i) {
    ASSERT_FALSE(service.accept_remote_clip(file_clip(hex_id(i), kNow + i, {file_meta("f", 1, 1, 1)}), kNow + 60, "")
                     .has_value());
    // Done while clip 0 is alone in the map, so `begin()` is that clip. Its fetch starts at the
    // same time later clips arrive, which gives it age 0 and keeps it from expiring before the
    // pruning.
    if (i == 0) {
      service.state.with([](ClipState& s) {
        s.pending.begin()->second.fetching = true;
        s.pending.begin()->second.fetch_started_ms = kNow + 60;
      });
    }
  }
  const auto ids = service.pending_clip_ids();
  ASSERT_EQ(ids.size(), 8u);
  // The oldest is fetching, so the oldest idle one went.
  EXPECT_NE(std::ranges::find(ids, hex_id(0)), ids.end());
  EXPECT_EQ(std::ranges::find(ids, hex_id(1)), ids.end());
}

TEST_F(ClipboardServiceTest, SwitchingOffForgetsEverythingAndFailsEveryStream) {
  ASSERT_FALSE(service.accept_remote_clip(file_clip(hex_id(1), kNow, {file_meta("f", 1, 1, 1)}), kNow, "").has_value());
  // Pinned on purpose: a pin holds a row against eviction but not against switching off.
  service.history.with([](ClipHistory& h) { h.rows.front().pinned = true; });
  service.apply_enabled(false);
  EXPECT_FALSE(service.enabled());
  const auto [clock, pending] =
      service.state.with([](const ClipState& s) { return std::pair{s.clock.has_value(), s.pending.size()}; });
  EXPECT_FALSE(clock);
  EXPECT_EQ(pending, 0u);
  EXPECT_TRUE(service.history.with([](const ClipHistory& h) { return h.rows.empty(); }));
  EXPECT_FALSE(service.latest.with([](const std::optional<ClipRecord>& l) { return l.has_value(); }));
  // The entry is still in the table, but opening it reports no stream because it has failed. The
  // lookup below therefore finds it with `begin()`.
  EXPECT_EQ(service.streams.open(hex_id(1)).error().code, ClipErrorCode::NoStream);
  const bool failed = service.streams.change([](ClipStreamTable::Entries& e, std::uint64_t&) {
    return e.begin()->second.failure == std::optional<std::string>("clipboard-disabled");
  });
  EXPECT_TRUE(failed);
  EXPECT_FALSE(listener->of<clipboard_events::HistoryChanged>().empty());
}

// The limit itself still counts as in time: a digested clip lasts through 30,000 ms and ends at
// 30,001, an undigested one ends past 1,800,000. A receiving clip does not expire even then.
TEST_F(ClipboardServiceTest, AFetchThatReceivesNothingExpiresAtItsStallLimit) {
  struct Case {
    const char* what;
    std::uint8_t digest;
    bool receiving;
    std::int64_t after;
    bool expired;
  };
  const Case cases[] = {
      {"digested, at the limit", 1, false, 30'000, false},
      {"digested, past it", 1, false, 30'001, true},
      {"undigested, past the short limit", 0, false, 30'001, false},
      {"undigested, past the long limit", 0, false, 1'800'001, true},
      {"receiving", 1, true, 1'800'001, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClipboardService s;
    s.apply_enabled(true);
    auto events = std::make_shared<RecordingClipListener>();
    s.set_listener(events);
    const auto id = hex_id(1);
    ASSERT_FALSE(s.accept_remote_clip(file_clip(id, kNow, {file_meta("f", 1, c.digest, 1)}), kNow, "").has_value());
    // Puts the clip into a running fetch by hand, as no transport takes part here; accepting a
    // clip alone does not start one.
    s.state.with([&](ClipState& st) {
      auto& p = st.pending.at(id);
      p.fetching = true;
      p.fetch_started_ms = kNow;
      p.receiving = c.receiving;
    });
    s.expire_pending_clips(kNow + c.after);
    const auto failed = events->of<clipboard_events::Failed>();
    // Counts Failed events only, since accepting the clip has already sent others to the same
    // listener.
    EXPECT_EQ(failed.size(), c.expired ? 1u : 0u);
    if (c.expired) {
      EXPECT_EQ(failed.back(), (clipboard_events::Failed{id, "clip-timed-out"}));
      EXPECT_EQ(s.streams.open(id).error().code, ClipErrorCode::NoStream);
    }
    // Read with `at`, which also proves the expired clip is still pending and has merely stopped
    // fetching.
    EXPECT_EQ(s.state.with([&](const ClipState& st) { return st.pending.at(id).fetching; }), !c.expired);
  }
}

TEST_F(ClipboardServiceTest, AnUnreachableSourceCountsAnAttemptOnlyForARunningFetch) {
  const auto id = hex_id(1);
  ASSERT_FALSE(service.accept_remote_clip(file_clip(id, kNow, {file_meta("f", 1, 1, 1)}), kNow, "").has_value());
  service.mark_clip_source_unreachable(id, kNow);  // not fetching: nothing
  EXPECT_TRUE(listener->of<clipboard_events::Failed>().empty());
  service.state.with([&](ClipState& s) { s.pending.at(id).fetching = true; });
  // The time differs from the first call's, so the stored value shows which of the two calls took
  // effect.
  service.mark_clip_source_unreachable(id, kNow + 5);
  EXPECT_EQ(listener->of<clipboard_events::Failed>(),
            (std::vector<clipboard_events::Failed>{{id, "clip-source-unreachable"}}));
  const auto p = service.state.with([&](const ClipState& s) { return s.pending.at(id); });
  EXPECT_EQ(p.attempts, 1u);
  EXPECT_EQ(p.last_failure, kNow + 5);
  EXPECT_FALSE(p.fetching);
}

// Had the dropped copy at 149 ms moved the clock, the sibling's clip stamped at 100 ms would be
// refused as stale. It is accepted because the clock still stands at the first copy.
TEST_F(ClipboardServiceTest, ADebouncedCopyLeavesTheClockOfThePublishedOne) {
  // Texts and files debounce apart, by one rule: the n-th copy of a kind.
  using Admit = std::function<bool(ClipboardService&, std::uint8_t n, std::int64_t at)>;
  const std::pair<const char*, Admit> kinds[] = {
      {"text", [](ClipboardService& s, std::uint8_t n, std::int64_t at) {
         // Each `n` gives a different letter, 1 being "b", so the echo check sees new content and
         // a refusal can come only from the debounce.
         return s.admit_local_text(std::string(1, char('a' + n)), at, kDevA);
       }},
      {"files", [](ClipboardService& s, std::uint8_t n, std::int64_t at) {
         // The digest changes with `n`, which makes each copy other content though name and size
         // stay the same.
         return s.admit_local_files({file_meta("f.bin", 3, n, n)}, at, kDevA);
       }},
  };
  for (const auto& [kind, admit] : kinds) {
    SCOPED_TRACE(kind);
    ClipboardService s;
    s.apply_enabled(true);
    ASSERT_TRUE(admit(s, 1, kNow));
    // 149 ms later: one copy with the first, nothing published.
    EXPECT_FALSE(admit(s, 2, kNow + 149));
    const auto clock = s.state.with([](const ClipState& st) { return st.clock; });
    EXPECT_EQ(clock, (ClipClock{kNow, kDevA}));
    // A sibling's clip stamped between the two is newer than anything
    // published here, so it is taken.
    EXPECT_FALSE(s.accept_remote_clip(text_clip("r", kDevB, kNow + 100), kNow + 200, "").has_value());
    // 150 ms after the first: published.
    EXPECT_TRUE(admit(s, 3, kNow + 150));
  }
}

TEST_F(ClipboardServiceTest, ATextIsNotPublishedAgainWithinTheEchoWindow) {
  struct Case {
    std::int64_t after;
    bool published;
  };
  // Both times lie far beyond the debounce bound, so the echo window alone decides: 600,000 ms is
  // inside it, 600,001 outside.
  for (const auto& c : {Case{600'000, false}, Case{600'001, true}}) {
    SCOPED_TRACE(c.after);
    ClipboardService s;
    s.apply_enabled(true);
    ASSERT_TRUE(s.admit_local_text("same", kNow, kDevA));
    EXPECT_EQ(s.admit_local_text("same", kNow + c.after, kDevA), c.published);
  }
}

// Name and size alone would miss an edit that keeps the length, so the digest has to be part of
// the key.
TEST(ClipContentKey, AFileEditedToTheSameSizeIsAnotherClip) {
  const auto a = file_clip_content_key({file_meta("a.txt", 3, 1, 1)});
  EXPECT_NE(a, file_clip_content_key({file_meta("a.txt", 3, 2, 1)}));
  EXPECT_EQ(a, file_clip_content_key({file_meta("a.txt", 3, 1, 9)}));  // the file id is not content
  EXPECT_NE(a, file_clip_content_key({file_meta("a.txt", 4, 1, 1)}));
  EXPECT_NE(text_clip_content_key("ab"), text_clip_content_key("abc"));
}

// The history holds 50 rows. Pinned rows are passed over while an unpinned one is left; with every
// row pinned the oldest goes anyway, so the bound holds and the new clip gets its row.
TEST(ClipHistoryRows, TheFiftyFirstClipEvictsTheOldestUnpinnedRow) {
  struct Case {
    const char* what;
    std::vector<int> pinned;  // indexes, 0 the oldest
    int evicted;
  };
  std::vector<int> all(50);
  for (int i = 0; i < 50; ++i) all[i] = i;
  // Leaves row 7 as the one unpinned entry, neither oldest nor newest, so the eviction has to
  // search for it rather than take an end.
  std::vector<int> all_but_7 = all;
  all_but_7.erase(all_but_7.begin() + 7);
  const Case cases[] = {
      {"none pinned", {}, 0},
      {"oldest two pinned", {0, 1}, 2},
      {"all but one pinned", all_but_7, 7},
      {"all pinned", all, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClipHistory h;
    // Row `i` has id and time `i`, so index 0 is the oldest, as the case table counts.
    for (int i = 0; i < 50; ++i) record_clip_row(h, clip_history_entry_of(text_clip(hex_id(i), kDevA, i), true));
    for (int i : c.pinned) {
      // Looked up by key because the newest row stands first, so a case's index is not a position
      // in `rows`.
      std::ranges::find(h.rows, hex_id(i), &ClipHistoryEntry::key)->pinned = true;
    }
    record_clip_row(h, clip_history_entry_of(text_clip("new", kDevA, 99), true));
    ASSERT_EQ(h.rows.size(), 50u);
    EXPECT_EQ(h.rows.front().key, "new");
    EXPECT_EQ(std::ranges::find(h.rows, hex_id(c.evicted), &ClipHistoryEntry::key), h.rows.end());
  }
}

// "a" is older and sits at the back. Recording it again must swap in the new text without moving
// it ahead of "b" or losing the pin.
TEST(ClipHistoryRows, ARepeatedKeyKeepsItsPlaceAndPin) {
  ClipHistory h;
  record_clip_row(h, clip_history_entry_of(text_clip("a", kDevA, 1, "one"), true));
  record_clip_row(h, clip_history_entry_of(text_clip("b", kDevA, 2), true));
  h.rows.back().pinned = true;
  record_clip_row(h, clip_history_entry_of(text_clip("a", kDevA, 3, "two"), true));
  ASSERT_EQ(h.rows.size(), 2u);
  EXPECT_EQ(h.rows.back().key, "a");
  EXPECT_TRUE(h.rows.back().pinned);
  EXPECT_EQ(clip_history_text(h, "a"), "two");
}

// The cut counts characters, not bytes: 240 letters of two bytes make 480 bytes of preview, and no
// letter is split. The byte count still covers the whole text, 300 times 2.
TEST(ClipHistoryRows, PreviewsAreCutAt240CharactersAndFileRowsSumTheirSizes) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "\xC3\xA9";  // é, two bytes
  const auto row = clip_history_entry_of(text_clip("t", kDevA, 1, text), false);
  EXPECT_EQ(row.preview, text.substr(0, 480));
  EXPECT_EQ(row.bytes, 600u);
  // The sizes 1, 2 and 3 add up to the 6 bytes expected, and the preview joins the names in file
  // order.
  const auto files = clip_history_entry_of(
      file_clip("f", 1, {file_meta("a", 1, 1, 1), file_meta("b", 2, 1, 2), file_meta("c", 3, 1, 3)}), false);
  EXPECT_EQ(files.preview, "a, b, c");
  EXPECT_EQ(files.bytes, 6u);
  EXPECT_EQ(files.file_count, 3u);
  EXPECT_FALSE(files.text.has_value());
  ClipHistory h;
  record_clip_row(h, files);
  // The row is present in the history, so the empty result comes from its being a file row and not
  // from an unknown key.
  EXPECT_FALSE(clip_history_text(h, "f").has_value());
}

}  // namespace
}  // namespace qv::clipboard
