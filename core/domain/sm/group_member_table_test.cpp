/*
 * Checks the edge list, the moves driven by refs and the conversion of seconds. The edge test
 * compares the function with a separately written set over every pair of states. The fixture seeds
 * one offered member, and its move helper flushes after each transition so that the captured log
 * can be compared with the returned results.
 */
#include "core/domain/sm/group_member_table.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>

#include "core/domain/sm/sm_test_util.h"

namespace qv::sm {
namespace detail_group_member_table_test {

using S = GroupMemberState;
using R = GroupMemberMove::Result;
using Lines = std::vector<std::string>;

TEST(GroupMemberEdges, OnlyTheListedMovesAreAllowed) {
  // Written out by hand and not derived from the function, so a changed edge has to be made in
  // both places. It holds 17 of the 100 pairs; the other 83, including the ten from a state to
  // itself, must be refused.
  const std::set<std::pair<S, S>> allowed = {
      {S::Offered, S::Sending},  {S::Offered, S::Failed},   {S::Offered, S::Declined}, {S::Offered, S::Cancelled},
      {S::Offered, S::NoAnswer}, {S::NoAnswer, S::Sending}, {S::NoAnswer, S::Failed},  {S::NoAnswer, S::Declined},
      {S::NoAnswer, S::Cancelled}, {S::NoAnswer, S::Queued}, {S::Failed, S::Sending},  {S::Failed, S::Queued},
      {S::Sending, S::Received}, {S::Sending, S::Failed},   {S::Sending, S::Declined}, {S::Queued, S::Fetched},
      {S::Fetched, S::Received},
  };
  // The bounds follow the enumerator values 0 to 9, so a new state is covered only if they are
  // raised.
  for (int f = 0; f <= 9; ++f) {
    for (int t = 0; t <= 9; ++t) {
      const auto from = static_cast<S>(f);
      const auto to = static_cast<S>(t);
      SCOPED_TRACE(std::string(state_name(from)) + " -> " + std::string(state_name(to)));
      EXPECT_EQ(group_member_move_allowed(from, to), allowed.contains({from, to}));
    }
  }
}

class GroupMemberTest : public ::testing::Test {
 protected:
  GroupMemberTable t;
  qv::testing::LogCapture cap;
  TableOutput out;

  void SetUp() override { t.upsert("send-1", "acct-bob", "offer-9", S::Offered, 100, "created", out); }
  GroupMemberMove move(S to, std::uint64_t secs, std::string_view ref = "offer-9") {
    auto m = t.transition("send-1", ref, to, secs, "event", out);
    out.flush();
    return m;
  }
};

TEST_F(GroupMemberTest, MovesStepByStepAndRefusesShortcuts) {
  // Offered has no direct edge to Received. The refusal must leave the row at Offered, or the next
  // move would not be Applied.
  EXPECT_EQ(move(S::Received, 101).result, R::Refused);
  EXPECT_EQ(move(S::Sending, 102).result, R::Applied);
  EXPECT_EQ(move(S::Sending, 103).result, R::Unchanged);
  const auto last = move(S::Received, 110);
  EXPECT_EQ(last.result, R::Applied);
  EXPECT_EQ(last.member, "acct-bob");
  EXPECT_EQ(last.from, S::Sending);
  // Five calls after the seed would be too many for this log: the refused and the unchanged move
  // add no line. The number is the time spent in the state being left, 102 - 100 s giving 2'000 ms
  // and 110 - 102 s giving 8'000, so the unchanged call at 103 must not restart that time.
  EXPECT_EQ(test::transitions(cap),
            (Lines{test::line("group_member", "acct-bob", "", "send-1", "None", "Some(Offered)", 0, "created"),
                   test::line("group_member", "acct-bob", "", "send-1", "Some(Offered)", "Some(Sending)", 2'000,
                              "event"),
                   test::line("group_member", "acct-bob", "", "send-1", "Some(Sending)", "Some(Received)", 8'000,
                              "event")}));
}

TEST_F(GroupMemberTest, TheMailboxPathRunsThroughQueuedAndFetched) {
  // Upserting the same member gives it a new ref, so the moves below must name it batch-3.
  t.upsert("send-1", "acct-bob", "batch-3", S::NoAnswer, 100, "no-answer", out);
  for (S to : {S::Queued, S::Fetched, S::Received}) {
    SCOPED_TRACE(std::string(state_name(to)));
    EXPECT_EQ(move(to, 200, "batch-3").result, R::Applied);
  }
}

TEST_F(GroupMemberTest, AnUnknownRefIsStale) {
  EXPECT_EQ(move(S::Sending, 101, "offer-unknown").result, R::Unknown);
  EXPECT_EQ(move(S::Sending, 101, "").result, R::Unknown);
  // This ref exists, but under send-1; the search must not cross into another send.
  EXPECT_EQ(t.transition("send-2", "offer-9", S::Sending, 101, "event", out).result, R::Unknown);
  out.flush();
  EXPECT_EQ(test::stales(cap).front(), test::stale("group_member", "offer-unknown", "send-1", "event"));
  // The empty ref is logged as stale too, which makes three lines.
  EXPECT_EQ(test::stales(cap).size(), 3u);
  EXPECT_EQ(t.rows().find(GroupMemberKey{"send-1", "acct-bob"})->state, S::Offered);
}

TEST(GroupMemberTime, SecondsBecomeSaturatingMilliseconds) {
  EXPECT_EQ(group_member_ms(1'700'000'000), 1'700'000'000'000);
  EXPECT_EQ(group_member_ms(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::int64_t>::max());
}

}  // namespace detail_group_member_table_test
}  // namespace qv::sm
