#include "core/session/parked_sends.h"

#include <gtest/gtest.h>

#include <limits>

namespace qv::session {
namespace detail_parked_sends_test {

ParkedSendRecord rec(std::string id, std::int64_t at, bool own_or_paired) {
  ParkedSendRecord r;
  r.peer_device_id = "peer";
  r.session_id = std::move(id);
  r.own_or_paired = own_or_paired;
  r.parked_at_ms = at;
  return r;
}

TEST(ParkedSends, ParkingDropsStaleAndRepeatedEntries) {
  constexpr std::int64_t kHour = 3'600'000;
  struct Case {
    const char* name;
    std::vector<ParkedSendRecord> before;
    ParkedSendRecord added;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"the same session is replaced", {rec("a", 0, true)}, rec("a", 10, true), {"a"}},
      {"a stranger's send goes after an hour", {rec("s", 0, false), rec("o", 0, true)}, rec("n", kHour, false),
       {"o", "n"}},
      {"a stranger's send stays under an hour", {rec("s", 1, false)}, rec("n", kHour, false), {"s", "n"}},
      {"an own or paired device's send stays past a day", {rec("o", 0, true), rec("p", kHour, true)},
       rec("n", 48 * kHour, true), {"o", "p", "n"}},
      {"an age past the end of time saturates, it does not wrap to fresh",
       {rec("s", std::numeric_limits<std::int64_t>::min(), false)}, rec("n", kHour, false), {"n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParkedSends parked;
    for (const auto& r : c.before) parked.park_offer_session(r);
    parked.park_offer_session(c.added);
    EXPECT_EQ(parked.session_ids(), c.after);
  }
}

// An accepted offer's entry is keyed by its offer, not by a session (it has
// none): parked twice it is there once; its peer's return takes it out.
TEST(ParkedSends, AnOffersEntryIsKeyedByItsOfferAndTakenByItsPeersReturn) {
  auto offer = [](std::string id, std::string peer) {
    ParkedSendRecord r = rec("", 0, true);
    r.peer_device_id = std::move(peer);
    r.offer_id = std::move(id);
    r.resumable = true;
    return r;
  };
  ParkedSends parked;
  parked.park_offer_session(offer("o1", "peer"));
  parked.park_offer_session(offer("o2", "other"));
  parked.park_offer_session(offer("o1", "peer"));
  parked.park_offer_session(rec("s", 0, true));
  EXPECT_EQ(parked.size(), 3U);
  // A session's take never takes an offer's entry.
  EXPECT_FALSE(parked.take(""));
  EXPECT_EQ(parked.take_offers_for_resume("peer"), std::vector<std::string>{"o1"});
  EXPECT_TRUE(parked.take_offers_for_resume("peer").empty());
  parked.drop_offer("o2");
  EXPECT_EQ(parked.session_ids(), std::vector<std::string>{"s"});
}

// At 32 entries the earliest parked goes before the new one is appended,
// whatever its place in the list, the first of a tie.
TEST(ParkedSends, AtMost32EntriesTheEarliestParkedOut) {
  ParkedSends parked;
  parked.park_offer_session(rec("late", 1000, true));
  for (int i = 0; i < 31; ++i) parked.park_offer_session(rec("s" + std::to_string(i), i < 2 ? 5 : 10 + i, true));
  ASSERT_EQ(parked.size(), ParkedSends::kMaxEntries);
  parked.park_offer_session(rec("n1", 2000, true));
  EXPECT_EQ(parked.size(), ParkedSends::kMaxEntries);
  // s0 and s1 tie at the earliest time: only the first of the two goes.
  EXPECT_FALSE(parked.take("s0"));
  EXPECT_TRUE(parked.take("s1"));
  EXPECT_TRUE(parked.take("late"));
  EXPECT_TRUE(parked.take("n1"));
}

// A peer's return takes its newest own-or-paired send that still has files
// (the later of two parked at once); everything else stays parked, in order.
TEST(ParkedSends, APeersReturnTakesItsNewestSendWithFiles) {
  auto of = [](std::string peer, std::string id, std::int64_t at, std::size_t files, bool own_or_paired = true) {
    ParkedSendRecord r = rec(std::move(id), at, own_or_paired);
    r.peer_device_id = std::move(peer);
    r.files.resize(files);
    r.resumable = true;
    return r;
  };
  struct Case {
    const char* name;
    std::vector<ParkedSendRecord> parked;
    std::optional<std::string> taken;
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"three sends at 10, 20 and 20: the later of the two at 20",
       {of("p", "a", 10, 1), of("p", "b", 20, 1), of("p", "c", 20, 1)}, "c", {"a", "b"}},
      {"another peer's newer send stays", {of("p", "a", 10, 1), of("q", "b", 30, 1), of("p", "c", 5, 1)}, "a",
       {"b", "c"}},
      {"a send with no files left is never taken", {of("p", "a", 10, 0)}, std::nullopt, {"a"}},
      {"nothing parked for the peer", {of("q", "a", 10, 1)}, std::nullopt, {"a"}},
      {"a stranger's send stays parked for the user's retry, even the newer one",
       {of("p", "a", 10, 1), of("p", "s", 20, 1, false)}, "a", {"s"}},
      {"a stranger's send alone is never taken", {of("p", "s", 20, 1, false)}, std::nullopt, {"s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ParkedSends parked;
    for (const auto& r : c.parked) parked.park_offer_session(r);
    auto taken = parked.take_for_resume("p", 10'000'000);
    EXPECT_EQ(taken ? std::optional<std::string>(taken->session_id) : std::nullopt, c.taken);
    EXPECT_EQ(parked.session_ids(), c.left);
  }
}

TEST(ParkedSends, TheResumeBackOffDoublesFromItsFirstWaitUpToItsLongest) {
  struct Case {
    ResumeBackoff backoff;
    int resumes;
    std::int64_t wait;
  };
  const ResumeBackoff product;
  const ResumeBackoff odd{std::chrono::milliseconds(7), std::chrono::milliseconds(20)};
  for (const auto& c : {Case{product, 0, 30'000}, Case{product, 1, 60'000}, Case{product, 5, 960'000},
                        Case{product, 6, 1'800'000}, Case{product, 1000, 1'800'000}, Case{odd, 0, 7},
                        Case{odd, 1, 14}, Case{odd, 2, 20}}) {
    EXPECT_EQ(c.backoff.wait_ms(c.resumes), c.wait) << c.resumes;
  }
}

// Within its wait, or not resumable at all, a parked send stays where it is.
TEST(ParkedSends, APeersReturnTakesOnlyAResumableSendPastItsWait) {
  struct Case {
    const char* name;
    bool resumable;
    int resumes;
    std::int64_t now;
    bool taken;
  };
  for (const Case& c : {Case{"just before its first wait", true, 0, 1'000 + 29'999, false},
                        Case{"at its first wait", true, 0, 1'000 + 30'000, true},
                        Case{"resumed twice: 2 min", true, 2, 1'000 + 119'999, false},
                        Case{"resumed twice, 2 min on", true, 2, 1'000 + 120'000, true},
                        Case{"failed for good, a day on", false, 0, 86'400'000, false}}) {
    ParkedSends parked;
    ParkedSendRecord r = rec("a", 1'000, true);
    r.files.resize(1);
    r.resumable = c.resumable;
    r.resumes = c.resumes;
    parked.park_offer_session(r);
    EXPECT_EQ(parked.take_for_resume("peer", c.now).has_value(), c.taken) << c.name;
    EXPECT_EQ(parked.size(), c.taken ? 0u : 1u) << c.name;
  }
}

// A peer heard while its send waits may stay in sight and never be heard
// again: its return arms one wake for the end of the wait.
TEST(ParkedSends, APeerHeardDuringTheWaitArmsOneWakeForItsEnd) {
  ParkedSends parked;
  ParkedSendRecord r = rec("a", 1'000, true);
  r.files.resize(1);
  r.resumable = true;
  parked.park_offer_session(r);
  EXPECT_EQ(parked.arm_resume_wake("other", 5'000), std::nullopt);
  EXPECT_EQ(parked.arm_resume_wake("peer", 5'000), std::optional<std::int64_t>(31'000));
  EXPECT_EQ(parked.arm_resume_wake("peer", 6'000), std::nullopt) << "armed already";
  parked.resume_wake_rang("peer");
  EXPECT_EQ(parked.arm_resume_wake("peer", 31'000), std::nullopt) << "due now: the return itself resumes it";
  EXPECT_EQ(parked.arm_resume_wake("peer", 7'000), std::optional<std::int64_t>(31'000));
  ParkedSendRecord stranger = rec("b", 1'000, false);
  stranger.peer_device_id = "stranger";
  stranger.files.resize(1);
  stranger.resumable = true;
  parked.park_offer_session(stranger);
  EXPECT_EQ(parked.arm_resume_wake("stranger", 5'000), std::nullopt) << "a stranger's send waits for the user";
}

}  // namespace detail_parked_sends_test
}  // namespace qv::session
