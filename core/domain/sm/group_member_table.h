// `group_member`: where each member of a group send stands. Moves are allowed
// only along a fixed set of edges; anything else is refused and leaves the
// member as it was.
//
// Lives inside the group send records and is guarded by their lock: the class
// itself is not thread-safe. Operations add their log lines to a TableOutput
// that the owner flushes after releasing its lock. Times are wall-clock
// seconds; rows keep them as milliseconds (saturating).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/domain/sm/row_map.h"
#include "core/domain/sm/table_output.h"

namespace qv::sm {

enum class GroupMemberState : std::uint8_t {
  Skipped = 0,
  Offered = 1,
  Sending = 2,
  Received = 3,
  Failed = 4,
  Declined = 5,
  NoAnswer = 6,
  Cancelled = 7,
  Queued = 8,
  Fetched = 9,
};
std::string_view state_name(GroupMemberState s);

// Whether a member may move from `from` to `to` (from != to).
bool group_member_move_allowed(GroupMemberState from, GroupMemberState to);

// Wall-clock seconds as row milliseconds, saturating.
std::int64_t group_member_ms(std::uint64_t now_secs);

struct GroupMemberKey {
  std::string send;    // the group send's id, logged as the session
  std::string member;  // the member's identity within the send, logged as the id

  friend auto operator<=>(const GroupMemberKey&, const GroupMemberKey&) = default;
  friend bool operator==(const GroupMemberKey&, const GroupMemberKey&) = default;
};

struct GroupMemberPayload {
  std::string ref_id;  // what events name the member by (an offer id, a mailbox batch ref)
};
using GroupMemberRows = RowMap<GroupMemberKey, GroupMemberState, GroupMemberPayload>;

struct GroupMemberMove {
  enum class Result : std::uint8_t {
    Applied,    // moved and logged
    Unchanged,  // already in that state
    Refused,    // not an allowed edge; the owner reports it
    Unknown,    // no member of the send has that ref; logged as stale
  };
  Result result = Result::Unknown;
  std::string member;
  std::optional<GroupMemberState> from;
  GroupMemberState to = GroupMemberState::Skipped;
};

class GroupMemberTable {
 public:
  // Adds a member or moves it without the edge check (as the owner builds or
  // loads its records); an existing member also takes the given ref.
  void upsert(std::string_view send, std::string_view member, std::string_view ref_id, GroupMemberState state,
              std::uint64_t now_secs, std::string_view cause, TableOutput& out);

  // Moves the member of `send` whose ref is `ref_id` to `to`, if the edge is
  // allowed. An empty ref names no member.
  GroupMemberMove transition(std::string_view send, std::string_view ref_id, GroupMemberState to,
                             std::uint64_t now_secs, std::string_view cause, TableOutput& out);

  void remove(std::string_view send, std::string_view member, std::uint64_t now_secs, std::string_view cause,
              TableOutput& out);

  const GroupMemberRows& rows() const { return rows_; }

 private:
  GroupMemberRows rows_;
};

}  // namespace qv::sm
