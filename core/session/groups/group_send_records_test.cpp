// The group send records as the fan-out and the offer and mailbox events
// drive them: a member's first event places it, later events move it only
// along the member table's edges, and the oldest send leaves past the bound.
#include <gtest/gtest.h>

#include "core/services/groups/group_sends.h"
#include "core/session/core_session.h"
#include "core/session/session_test_env_internal.h"

namespace qv::groups {
namespace detail_group_send_records_test {

using sm::GroupMemberState;

// The record starts with no members: they come in only through apply_group_member_event, so a test
// has to send an event before it can look a member up.
GroupSendRecord one_send(std::string id, std::int64_t at) {
  GroupSendRecord r;
  r.send_id = std::move(id);
  r.group_id = "0123456789abcdef0123456789abcdef";
  r.started_at = at;
  r.file_names = {"a.txt"};
  r.total_bytes = 3;
  return r;
}

// Searches the list that collect_group_sends returns, first for the send and then for the account.
// A miss fails the test but still returns a default member, so the caller's own comparison runs on
// that default and may report a second, misleading failure.
GroupSendMember member_of(session::CoreSession& core, std::string_view send, std::string_view account) {
  for (const auto& s : collect_group_sends(core)) {
    if (s.send_id != send) continue;
    for (const auto& m : s.members)
      if (m.account_id == account) return m;
  }
  ADD_FAILURE() << "no member " << account << " in " << send;
  return {};
}

// Reads the phase from the member table, which is kept beside the records that member_of reads;
// the tests compare both so that the two can't drift apart unnoticed. The key joins send and
// account, so one account has a separate row in each send. No row gives nullopt, which is how the
// eviction test sees that a row is gone.
std::optional<GroupMemberState> row_phase(session::CoreSession& core, std::string_view send, std::string_view account) {
  return core.group_sends().state.with([&](const GroupSendState& st) -> std::optional<GroupMemberState> {
    const auto* row = st.members.rows().find(sm::GroupMemberKey{std::string(send), std::string(account)});
    if (!row) return std::nullopt;
    return row->state;
  });
}

// Each case: the member's first phase from the fan-out, then the events that
// name its ref, and the phase it ends in.
TEST(GroupSendRecords, MembersMoveFromTheirFirstEventOnlyAlongTheTableEdges) {
  struct Case {
    const char* what;
    GroupMemberState first;
    std::vector<GroupMemberState> events;
    GroupMemberState ends;
  };
  // A refused event leaves the phase as it was and does not end the sequence. Queued then Received
  // stays Queued, since the table has no such edge, while Queued, Fetched, Received gets through
  // by way of Fetched. In the "stays" case the last event, Failed, is the refused one, so the
  // member ends at Received.
  const Case cases[] = {
      {"queued straight to received is refused", GroupMemberState::Queued, {GroupMemberState::Received},
       GroupMemberState::Queued},
      {"queued, fetched, received", GroupMemberState::Queued,
       {GroupMemberState::Fetched, GroupMemberState::Received}, GroupMemberState::Received},
      {"a failed member is retried", GroupMemberState::Failed, {GroupMemberState::Sending}, GroupMemberState::Sending},
      {"a failed member is mailboxed", GroupMemberState::Failed, {GroupMemberState::Queued}, GroupMemberState::Queued},
      {"an offer accepted and delivered", GroupMemberState::Offered,
       {GroupMemberState::Sending, GroupMemberState::Received}, GroupMemberState::Received},
      {"a received member stays", GroupMemberState::Offered,
       {GroupMemberState::Sending, GroupMemberState::Received, GroupMemberState::Failed}, GroupMemberState::Received},
      {"an unanswered offer is mailboxed", GroupMemberState::Offered,
       {GroupMemberState::NoAnswer, GroupMemberState::Queued}, GroupMemberState::Queued},
  };
  session::testing::SessionEnv env;
  auto core = env.open();
  ASSERT_TRUE(core);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The counter as 32 hex digits, so case 1 gets 31 zeros and a 1. All cases share one core, and
    // a send id and ref of their own keep one case's events from moving another case's member.
    const std::string send = fmt::format("{:032x}", ++n);
    const std::string ref = "ref-" + send;
    // The send has to be started before its first member event: an event for a send id that was
    // never started is refused, as the next test checks.
    start_group_send(*core, one_send(send, 100));
    // This first event also stores the ref. note_group_send_event is given neither send nor
    // account, so the ref is its only way to find bob.
    apply_group_member_event(*core, send, GroupMemberEvent{"bob", MemberLane::Mailbox, c.first, ref, "", 100});
    for (auto to : c.events) note_group_send_event(*core, ref, to);
    EXPECT_EQ(member_of(*core, send, "bob").phase, c.ends);
    EXPECT_EQ(row_phase(*core, send, "bob"), c.ends);
  }
}

// The fan-out's events write the member's record: lane, ref and detail, and
// a member without a lane reaches the file as "".
TEST(GroupSendRecords, TheFanOutsEventsAreWhatTheFileHolds) {
  session::testing::SessionEnv env;
  auto core = env.open();
  ASSERT_TRUE(core);
  const std::string send(32, 'a');
  start_group_send(*core, one_send(send, 100));
  apply_group_member_event(*core, send,
                           GroupMemberEvent{"carol", MemberLane::Unknown, GroupMemberState::Skipped, "", "not a friend", 101});
  apply_group_member_event(*core, send,
                           GroupMemberEvent{"bob", MemberLane::Live, GroupMemberState::Offered, "offer-1", "", 102});
  // The live offer failed after all: the mailbox took the member over.
  apply_group_member_event(*core, send,
                           GroupMemberEvent{"bob", MemberLane::Mailbox, GroupMemberState::Queued, "g:x:1",
                                            "live-failed:down; mailboxed", 103});
  // No send with the id of 32 'f's was started, so the dispatch returns false and nothing is
  // stored: dan is missing from the file text below.
  EXPECT_FALSE(core->group_sends().state.with([&](GroupSendState& st) {
    sm::TableOutput out;
    return dispatch_group_member_event(st, std::string(32, 'f'),
                                       GroupMemberEvent{"dan", MemberLane::Live, GroupMemberState::Offered, "o", "", 1},
                                       out);
  }));
  save_group_sends(*core, "g");
  // The whole text is compared, so the order of keys and of members counts too. Carol comes first
  // because her event came first. Bob's second event rewrote his entry in place: one entry, with
  // lane mailbox, the new ref and time 103 instead of 102.
  EXPECT_EQ(session::testing::read_text(env.data_dir() / "group_sends.json"),
            R"({"owner_account":"","sends":[{"send_id":")" + send +
                R"(","group_id":"0123456789abcdef0123456789abcdef","started_at":100,"file_names":["a.txt"],)"
                R"("total_bytes":3,"members":[)"
                R"({"account_id":"carol","lane":"","phase":"skipped","ref_id":"","updated_at":101,"detail":"not a friend"},)"
                R"({"account_id":"bob","lane":"mailbox","phase":"queued","ref_id":"g:x:1","updated_at":103,)"
                R"("detail":"live-failed:down; mailboxed"}]}]})");
  // The ref the member holds now is the one events follow.
  note_group_send_event(*core, "offer-1", GroupMemberState::Sending);
  EXPECT_EQ(member_of(*core, send, "bob").phase, GroupMemberState::Queued);
  note_group_send_event(*core, "g:x:1", GroupMemberState::Fetched);
  EXPECT_EQ(member_of(*core, send, "bob").phase, GroupMemberState::Fetched);
}

// Going past the bound has to drop the record and its member rows together. A row left behind
// would belong to a send that can no longer be listed.
TEST(GroupSendRecords, TheFiftyFirstSendEvictsTheOldestWithItsRows) {
  session::testing::SessionEnv env;
  auto core = env.open();
  ASSERT_TRUE(core);
  // Ids and start times rise together, so send 1 is the oldest both by time and by order of
  // recording; the test does not tell which of the two decides.
  for (int i = 1; i <= 51; ++i) {
    const std::string send = fmt::format("{:032x}", i);
    start_group_send(*core, one_send(send, i));
    apply_group_member_event(*core, send,
                             GroupMemberEvent{"bob", MemberLane::Mailbox, GroupMemberState::Queued, "ref" + send, "", i});
  }
  const auto held = collect_group_sends(*core);
  // Stops the test on a wrong count, because front() and back() below are undefined on an empty
  // list.
  ASSERT_EQ(held.size(), 50u);
  EXPECT_EQ(held.front().send_id, fmt::format("{:032x}", 51));  // the last recorded first
  EXPECT_EQ(held.back().send_id, fmt::format("{:032x}", 2));
  // Checks both sides of the bound: of 51 sends, number 1 has lost its row, while number 2, now
  // the oldest, still has its row and phase.
  EXPECT_EQ(row_phase(*core, fmt::format("{:032x}", 1), "bob"), std::nullopt);
  EXPECT_EQ(row_phase(*core, fmt::format("{:032x}", 2), "bob"), GroupMemberState::Queued);
  // The dropped send's ref names nothing any more.
  note_group_send_event(*core, "ref" + fmt::format("{:032x}", 1), GroupMemberState::Fetched);
  // A late event for a dropped send must not bring it back, so the count stays at 50.
  EXPECT_EQ(collect_group_sends(*core).size(), 50u);
}

}  // namespace detail_group_send_records_test
}  // namespace qv::groups
