/*
 * Keeps one state for each pair of send and member, and turns each reported change into a log
 * record in the caller's TableOutput. Upsert and remove address a member by its full key and check
 * no edge. Transition starts from an event that carries only a ref, so it first searches the rows
 * of the send, then tests the edge, and writes through the same row map. All of them stamp the
 * time with group_member_ms and log through the shared record helper.
 */
#include "core/domain/sm/group_member_table.h"

#include <limits>

#include "core/domain/sm/sm_names.h"

namespace qv::sm {

std::string_view state_name(GroupMemberState s) {
  switch (s) {
    case GroupMemberState::Skipped: return "Skipped";
    case GroupMemberState::Offered: return "Offered";
    case GroupMemberState::Sending: return "Sending";
    case GroupMemberState::Received: return "Received";
    case GroupMemberState::Failed: return "Failed";
    case GroupMemberState::Declined: return "Declined";
    case GroupMemberState::NoAnswer: return "NoAnswer";
    case GroupMemberState::Cancelled: return "Cancelled";
    case GroupMemberState::Queued: return "Queued";
    case GroupMemberState::Fetched: return "Fetched";
  }
  // Reached only by a value outside the enumerators, for example one cast from an integer. The
  // switch has no default, so a compiler that warns about unhandled enumerators can point out a
  // new state.
  return "Skipped";
}

// No case lists its own state, so from == to answers false; transition tests for equality first to
// report Unchanged and not Refused.
bool group_member_move_allowed(GroupMemberState from, GroupMemberState to) {
  using S = GroupMemberState;
  switch (from) {
    case S::Offered:
      return to == S::Sending || to == S::Failed || to == S::Declined || to == S::Cancelled || to == S::NoAnswer;
    // A late answer can still lead to Sending, while Queued opens the other route, Queued to
    // Fetched to Received, which has no edge to a failure.
    case S::NoAnswer:
      return to == S::Sending || to == S::Failed || to == S::Declined || to == S::Cancelled || to == S::Queued;
    case S::Failed:
      return to == S::Sending || to == S::Queued;
    case S::Sending:
      return to == S::Received || to == S::Failed || to == S::Declined;
    case S::Queued:
      return to == S::Fetched;
    case S::Fetched:
      return to == S::Received;
    case S::Skipped:
    case S::Received:
    case S::Declined:
    case S::Cancelled:
      return false;
  }
  return false;
}

std::int64_t group_member_ms(std::uint64_t now_secs) {
  // The division rounds down to 9'223'372'036'854'775, and 1000 times that still fits. One second
  // more would overflow the signed product, which is undefined behaviour, so larger inputs are
  // capped before multiplying.
  constexpr auto kMaxSecs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1000);
  if (now_secs > kMaxSecs) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(now_secs) * 1000;
}

namespace {

void record(const GroupMemberKey& key, const GroupMemberRows::Change& change, std::string_view cause,
            TableOutput& out) {
  out.add(make_record(kGroupMember, key.member, {}, key.send, change, cause));
}

}  // namespace

void GroupMemberTable::upsert(std::string_view send, std::string_view member, std::string_view ref_id,
                              GroupMemberState state, std::uint64_t now_secs, std::string_view cause,
                              TableOutput& out) {
  GroupMemberKey key{std::string(send), std::string(member)};
  auto change = rows_.upsert(key, state, group_member_ms(now_secs),
                             [&](GroupMemberRows::Row& row, bool) { row.payload.ref_id = ref_id; });
  if (change) record(key, *change, cause, out);
}

GroupMemberMove GroupMemberTable::transition(std::string_view send, std::string_view ref_id, GroupMemberState to,
                                             std::uint64_t now_secs, std::string_view cause, TableOutput& out) {
  GroupMemberMove move;
  move.to = to;
  const GroupMemberKey* key = nullptr;
  // Keys sort by send and then by member, so an empty member finds the first row of this send, and
  // the loop ends at the first row of another. With s1/a, s1/b and s2/a, a search in s1 visits at
  // most two rows. If two members share a ref, the one that sorts first is taken.
  for (auto it = rows_.rows().lower_bound(GroupMemberKey{std::string(send), {}});
       it != rows_.rows().end() && it->first.send == send; ++it) {
    if (!ref_id.empty() && it->second.payload.ref_id == ref_id) {
      key = &it->first;
      break;
    }
  }
  // The result is still Unknown from its initialiser, and from stays empty.
  if (!key) {
    out.add(StaleRecord{kGroupMember, std::string(ref_id), std::string(send), std::string(cause)});
    return move;
  }
  // Copied because the pointer refers to a key inside the map that the upsert below is about to
  // change.
  const GroupMemberKey found = *key;
  move.member = found.member;
  move.from = rows_.find(found)->state;
  if (*move.from == to) {
    move.result = GroupMemberMove::Result::Unchanged;
  } else if (!group_member_move_allowed(*move.from, to)) {
    move.result = GroupMemberMove::Result::Refused;
  } else {
    // No callback is passed here, so later events can go on naming the member by the same ref.
    if (auto change = rows_.upsert(found, to, group_member_ms(now_secs))) record(found, *change, cause, out);
    move.result = GroupMemberMove::Result::Applied;
  }
  return move;
}

void GroupMemberTable::remove(std::string_view send, std::string_view member, std::uint64_t now_secs,
                              std::string_view cause, TableOutput& out) {
  GroupMemberKey key{std::string(send), std::string(member)};
  if (auto change = rows_.remove(key, group_member_ms(now_secs))) record(key, *change, cause, out);
}

}  // namespace qv::sm
