/*
 * Drives the error journal through log events and direct writes, then reads the file back and
 * compares the parsed entries. The fixture supplies a directory, a clock the tests move by hand
 * and access to the counters, so suppression windows are tested to the millisecond without
 * sleeping. Counters are compared with a value taken earlier in the same test. Threads are used
 * where the point is locking: rotation under several writers, and a provider that waits for
 * another writer.
 */
#include "core/obs/journal/error_journal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/obs/journal/journal_fixture_test.h"
#include "core/obs/journal/journal_ring.h"
#include "core/obs/log.h"
#include "core/obs/log_setup.h"
#include "core/obs/text_clip.h"

namespace qv::obs {
namespace {

using ErrorJournal = JournalTest;

// Plays a timeline against one slot and reads the file after each step, so that a line written too
// early or too late fails at its own step.
TEST_F(ErrorJournal, SuppressesRepeatsAndCountsThem) {
  struct Step {
    std::uint64_t advance_ms;
    const char* message;
    std::optional<std::uint32_t> written_sup;  // nullopt: suppressed
  };
  // In time since the first entry, the written steps fall at 0, 5001, 5352 and 5602 ms. The ten
  // dropped repeats are the nine up to 900 ms and the one at 3900 ms.
  const Step steps[] = {
      {0, "same", 0},
      // the same warning nine more times within one second
      {100, "same", std::nullopt}, {100, "same", std::nullopt}, {100, "same", std::nullopt},
      {100, "same", std::nullopt}, {100, "same", std::nullopt}, {100, "same", std::nullopt},
      {100, "same", std::nullopt}, {100, "same", std::nullopt}, {100, "same", std::nullopt},
      {3000, "same", std::nullopt},  // 3.9 s after the written one: still within 5 s
      {1101, "same", 10},            // 5.001 s after: written, carrying the ten
      {100, "other", std::nullopt},  // a different text within 250 ms
      {251, "other", 1},             // 351 ms after the last written entry
      {249, "third", std::nullopt},
      {1, "third", 1},               // exactly 250 ms after: written
  };
  const std::uint64_t suppressed_before = counter("journal.suppressed");
  std::size_t written = 0, suppressed = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.message);
    clock_.advance(s.advance_ms);
    // Level 3 is journaled as "warn", with the target as the action and the message as the reason.
    journal_log_event(3, "qv::svc::test", s.message, "");
    auto all = entries();
    if (s.written_sup) {
      ++written;
      // Stops the test here on a mismatch, since back() on an empty list would be undefined.
      ASSERT_EQ(all.size(), written);
      EXPECT_EQ(all.back().reason, s.message);
      EXPECT_EQ(all.back().sup, *s.written_sup);
      EXPECT_EQ(all.back().lvl, "warn");
      EXPECT_EQ(all.back().action, "qv::svc::test");
    } else {
      ++suppressed;
      EXPECT_EQ(all.size(), written);
    }
  }
  EXPECT_EQ(counter("journal.suppressed") - suppressed_before, suppressed);
}

// Suppression must follow the monotonic clock. Measured by wall time, the second entry would lie
// an hour before the first and could be held back.
TEST_F(ErrorJournal, SettingTheWallClockBackDoesNotSilenceIt) {
  journal_log_event(4, "qv::svc::a", "first", "");
  clock_.set_unix_ms(clock_.unix_ms() - 3'600'000);  // an hour back
  // 300 ms is past the 250 ms window, and the texts differ, so the 5 s window does not apply.
  clock_.advance(300);
  journal_log_event(4, "qv::svc::a", "second", "");
  auto all = entries();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].reason, "second");
  EXPECT_EQ(all[1].ts, static_cast<std::int64_t>(clock_.unix_ms()));  // ts is still wall time
  EXPECT_LT(all[1].ts, all[0].ts);
}

TEST_F(ErrorJournal, LineCarriesScrubbedTextsAndContext) {
  for (int i = 0; i < 45; ++i) journal_log_event(2, "qv::svc::ctx", "line " + std::to_string(i), " n=1");
  journal_log_event(1, "qv::svc::ctx", std::string(900, 'z'), " f=" + std::string(900, 'y'));
  const auto flushes = counter("journal.flushes");
  // The count and timestamp are passed in and must appear unchanged; this call consults neither
  // the clock nor a slot.
  error_journal_write_entry("qv::svc::net 10.1.2.3", "dial 192.168.1.20:53317 failed", "error", 7, 1234);
  EXPECT_EQ(counter("journal.flushes"), flushes + 1);

  const auto lines = lines_of(error_path());
  ASSERT_EQ(lines.size(), 1u);
  // The address is replaced in both action and reason, while the port stays readable.
  EXPECT_TRUE(lines[0].starts_with(
      R"({"ts":1234,"lvl":"error","action":"qv::svc::net <ip>","reason":"dial <ip>:53317 failed","ctx":[)"))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(R"(],"sup":7})")) << lines[0];
  // Only the owner may read or write the journal.
  EXPECT_EQ(mode_of(error_path()), 0600u);

  auto e = entries().at(0);
  ASSERT_EQ(e.ctx.size(), 40u);
  const std::string ts = std::to_string(clock_.unix_ms());
  EXPECT_EQ(e.ctx[0], ts + "  info qv::svc::ctx line 6 n=1");  // oldest of the newest 40 first
  EXPECT_EQ(e.ctx[38], ts + "  info qv::svc::ctx line 44 n=1");
  // The newest: message and fields were each cut to 600 characters when
  // captured; the line is cut again to 800 characters.
  const std::string ellipsis = "\xE2\x80\xA6";
  // The fields' 600 characters include the leading " f=", which leaves 597 of the y's.
  const std::string full =
      ts + " debug qv::svc::ctx " + std::string(600, 'z') + ellipsis + " f=" + std::string(597, 'y') + ellipsis;
  std::string want;
  // The second cut falls inside the run of y's, so the first ellipsis, after the z's, survives and
  // a new one ends the line.
  push_truncated_chars(want, full, 800);
  EXPECT_EQ(e.ctx[39], want + ellipsis);
  EXPECT_FALSE(e.state);
}

// Checks the limit from both sides, starting each case with a prepared file and no rotated copy.
TEST_F(ErrorJournal, RotatesAtTheSizeIntoOneCopy) {
  qv::obs::testing::set_journal_rotate_bytes(2000);
  struct Case {
    std::size_t existing_bytes;
    bool rotates;
  };
  // One byte below the limit the file is kept; at the limit and above it is moved.
  for (const Case c : {Case{1999, false}, Case{2000, true}, Case{5000, true}}) {
    SCOPED_TRACE(c.existing_bytes);
    std::filesystem::remove(error_path());
    std::filesystem::remove(error_path().string() + ".1");
    { std::ofstream(error_path(), std::ios::binary) << std::string(c.existing_bytes, 'x'); }
    error_journal_write_entry("qv::svc::a", "fresh", "warn", 0, 1);
    const std::filesystem::path rotated = error_path().string() + ".1";
    ASSERT_EQ(std::filesystem::exists(rotated), c.rotates);
    if (c.rotates) {
      // The copy has exactly the old size, so the new entry went to the fresh file and not into
      // the one moved away.
      EXPECT_EQ(std::filesystem::file_size(rotated), c.existing_bytes);
      EXPECT_EQ(mode_of(rotated), 0600u);
      ASSERT_EQ(entries().size(), 1u);
      EXPECT_EQ(lines_of(error_path()).size(), 1u);
    } else {
      // The filler has no newline, so the new entry joins its line and cannot be parsed; the size
      // shows that it was appended.
      EXPECT_GT(std::filesystem::file_size(error_path()), c.existing_bytes);
    }
  }
}

TEST_F(ErrorJournal, ConcurrentWritersNeverLoseTheOlderGeneration) {
  // Every rotation moves a full file to ".1"; if two writers raced between the
  // size check and the rename, a nearly empty file would replace it.
  constexpr std::uint64_t kLimit = 4000;
  qv::obs::testing::set_journal_rotate_bytes(kLimit);
  std::atomic<bool> done{false};
  std::atomic<std::uintmax_t> smallest{UINTMAX_MAX};
  const std::filesystem::path rotated = error_path().string() + ".1";
  std::thread watcher([&] {
    while (!done) {
      // Until the first rotation the file does not exist, and the error code turns that into a
      // skipped sample instead of an exception.
      std::error_code ec;
      auto size = std::filesystem::file_size(rotated, ec);
      // Only the watcher writes `smallest`, so a separate compare and store is enough.
      if (!ec && size < smallest) smallest = size;
    }
  });
  std::vector<std::thread> writers;
  // 1200 lines of at least 80 bytes pass the 4000-byte limit many times, which gives the writers
  // many chances to meet at a rotation.
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < 300; ++i) error_journal_write_entry("qv::svc::w", "writer " + std::to_string(t), "warn", 0, i);
    });
  }
  for (auto& w : writers) w.join();
  done = true;
  watcher.join();
  ASSERT_TRUE(std::filesystem::exists(rotated));
  // Rotation requires a file of at least the limit, so a smaller copy means that a second writer
  // moved a fresh file over the older one.
  EXPECT_GE(smallest.load(), kLimit);
}

TEST_F(ErrorJournal, StateIsFittedAndNestedEntriesGetNone) {
  std::atomic<int> calls{0};
  set_journal_state_provider([&](std::uint64_t) -> std::optional<nlohmann::json> {
    // The counter is raised before logging. The nested entry must not call the provider again,
    // which the final count of 1 confirms.
    if (calls++ == 0) log::warn("qv::svc::provider", "inner warning");  // re-enters the journal
    return nlohmann::json{{"os", "linux"}, {"ring", 3}};
  });
  error_journal_write_entry("qv::svc::a", "outer", "error", 0, 5);
  auto all = entries();
  ASSERT_EQ(all.size(), 2u);
  // The inner warning comes first in the file because the provider runs before the outer line is
  // appended.
  EXPECT_EQ(all[0].reason, "inner warning");
  EXPECT_FALSE(all[0].state);
  EXPECT_EQ(all[1].reason, "outer");
  EXPECT_EQ(all[1].state, (nlohmann::json{{"os", "linux"}, {"ring", 3}}));
  EXPECT_EQ(calls.load(), 1);

  // A provider may decline: the entry is still written, just without a "state" member.
  set_journal_state_provider([](std::uint64_t) -> std::optional<nlohmann::json> { return std::nullopt; });
  error_journal_write_entry("qv::svc::a", "no state", "error", 0, 6);
  EXPECT_FALSE(entries().back().state);
}

// The provider runs with no journal lock held: another thread that captures an
// event and writes an entry meanwhile (the provider waiting for it) gets through.
TEST_F(ErrorJournal, StateProviderRunsWithoutJournalLocksHeld) {
  std::atomic<int> calls{0};
  bool other_writer_got_through = false;
  set_journal_state_provider([&](std::uint64_t) -> std::optional<nlohmann::json> {
    // The provider flag is per thread, so the other thread's entry calls this provider too;
    // returning at once keeps it from starting yet another thread.
    if (calls++ != 0) return std::nullopt;  // the other thread's entry
    // Shared ownership lets the detached thread still set the promise if the wait below has timed
    // out and this call has returned.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([done] {
      // The info event needs the ring and the next call the file lock, so the two cover both locks
      // a writer could be holding.
      journal_log_event(2, "qv::svc::other", "captured meanwhile", "");
      error_journal_write_entry("qv::svc::other", "written meanwhile", "warn", 0, 1);
      done->set_value();
    }).detach();  // detached so that a lock held here fails the test instead of hanging it
    other_writer_got_through = finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    return nlohmann::json{{"ok", true}};
  });
  error_journal_write_entry("qv::svc::a", "outer", "error", 0, 5);
  EXPECT_TRUE(other_writer_got_through);
  auto all = entries();
  ASSERT_EQ(all.size(), 2u);
  // The other thread finished while the outer entry was still waiting for its state, so its line
  // is first.
  EXPECT_EQ(all[0].reason, "written meanwhile");
  EXPECT_EQ(all[1].reason, "outer");
  EXPECT_EQ(all[1].state, (nlohmann::json{{"ok", true}}));
}

TEST(FitJournalState, TrimsGreatestNamesOrGivesUp) {
  nlohmann::json small = {{"a", 1}};
  EXPECT_EQ(fit_journal_state(small), small);

  nlohmann::json big;  // five members of about 300 bytes: about 1500 bytes of JSON
  // Three members and "trim" come to roughly 920 bytes and four to over 1200, so exactly echo and
  // delta have to go.
  for (const char* k : {"alpha", "bravo", "charlie", "delta", "echo"}) big[k] = std::string(290, k[0]);
  ASSERT_GT(big.dump().size(), 1400u);
  nlohmann::json fitted = fit_journal_state(big);
  EXPECT_LE(fitted.dump().size(), 1024u);
  EXPECT_EQ(fitted.at("trim"), true);
  EXPECT_TRUE(fitted.contains("alpha") && fitted.contains("bravo") && fitted.contains("charlie"));
  EXPECT_FALSE(fitted.contains("delta") || fitted.contains("echo"));

  EXPECT_EQ(fit_journal_state(std::string(2000, 's')), "state too large");
  // An array has no named members to drop, so it is replaced by the text just like a long string.
  EXPECT_EQ(fit_journal_state(nlohmann::json::array({std::string(2000, 's')})), "state too large");
  // Setting "trim" to true overwrites the long value, and the object then fits without losing a
  // member.
  nlohmann::json trim_alone = {{"trim", std::string(2000, 't')}};
  EXPECT_EQ(fit_journal_state(trim_alone), nlohmann::json({{"trim", true}}));
}

TEST_F(ErrorJournal, LevelGate) {
  // Names match in any letter case. At "debug" an unknown level such as "someday" is let through,
  // while "trace" is still held back.
  const std::pair<const char*, std::vector<std::pair<const char*, bool>>> levels[] = {
      {"off", {{"crash", false}, {"error", false}}},
      {"error", {{"crash", true}, {"error", true}, {"warn", false}}},
      {"WARN", {{"warn", true}, {"info", false}, {"trace", false}}},
      {"debug", {{"debug", true}, {"someday", true}, {"trace", false}}},
  };
  for (const auto& [name, probes] : levels) {
    SCOPED_TRACE(name);
    set_journal_level(name);
    for (const auto& [lvl, allowed] : probes) EXPECT_EQ(journal_level_allows(lvl), allowed) << lvl;
  }
  set_journal_level("Warn");
  // The level reads back in lower case, whatever case it was set in.
  EXPECT_EQ(journal_level(), "warn");
  set_journal_level("loud");  // not a level: nothing changes
  EXPECT_EQ(journal_level(), "warn");

  set_journal_level("error");
  journal_log_event(3, "qv::svc::a", "a warning", "");
  // Ten seconds is past both windows, so the error's appearance depends on the level gate and not
  // on suppression.
  clock_.advance(10'000);
  journal_log_event(4, "qv::svc::a", "an error", "");
  auto all = entries();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].reason, "an error");
}

TEST_F(ErrorJournal, WithoutDirectoryNothingIsWrittenAndFailuresAreCounted) {
  // Drops the directory the fixture had set, so the first write has nowhere to go.
  qv::obs::testing::reset_journals();
  const auto flushes = counter("journal.flushes");
  const auto errors = counter("journal.write_errors");
  error_journal_write_entry("qv::svc::a", "nowhere", "error", 0, 1);
  EXPECT_EQ(counter("journal.flushes"), flushes);
  // Having no directory counts as neither a flush nor an error; it is simply a journal that is
  // off.
  EXPECT_EQ(counter("journal.write_errors"), errors);
  EXPECT_FALSE(journal_file_path());

  // Here a directory is set but does not exist, so the append fails. The caller notices nothing
  // and the error counter goes up by one.
  set_journal_dir(dir_ / "missing-folder");
  error_journal_write_entry("qv::svc::a", "nowhere", "error", 0, 1);
  EXPECT_EQ(counter("journal.write_errors"), errors + 1);
}

// A crash can leave a torn last line, so one bad line must not cost the reader the others.
TEST_F(ErrorJournal, ReaderSkipsLinesThatDoNotParse) {
  {
    std::ofstream out(error_path(), std::ios::binary);
    out << R"({"ts":1,"lvl":"warn","action":"a","reason":"r","ctx":["c"],"sup":2})" "\n"
        << "not json\n"
        << R"({"ts":2,"lvl":"warn","action":"a"})" "\n"                       // no reason
        << R"({"ts":"3","lvl":"warn","action":"a","reason":"r"})" "\n"        // ts not a number
        << R"([1,2])" "\n"
        << R"({"ts":4,"lvl":"crash","action":"panic","reason":"boom","code":"E-1001","state":{"k":1}})" "\n"
        << R"({"ts":5,"lvl":"warn","act)";  // torn by a crash
  }
  auto all = entries();
  // Two of the seven lines count: `ts` has to be a number and `reason` has to be present, whereas
  // the crash line is accepted without "ctx" and "sup".
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].ts, 1);
  EXPECT_EQ(all[0].ctx, std::vector<std::string>{"c"});
  EXPECT_EQ(all[0].sup, 2u);
  EXPECT_EQ(all[1].action, "panic");
  EXPECT_EQ(all[1].code, "E-1001");
  EXPECT_EQ(all[1].state, (nlohmann::json{{"k", 1}}));
  // A file that does not exist reads as an empty journal, not as an error.
  EXPECT_TRUE(parse_journal_entries(dir_ / "absent.jsonl").empty());
}

}  // namespace
}  // namespace qv::obs
