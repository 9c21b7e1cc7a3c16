// The stored group sends (group_sends.json) and their rebuilt delivery state:
// each send with its members, and every member's row in the `group_member`
// state table.
//
// Locking: "group sends lock" guards the state and is held only to copy or
// change it; the store's write lock orders writers of the file (held across
// encode and write, never while taking "group sends lock" for long). Table
// lines are logged after the lock is released. Functions that write block on
// the disk: call from a plain thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/domain/named_mutex.h"
#include "core/domain/sm/group_member_table.h"

namespace qv::session {
class CoreSession;
}

namespace qv::groups {

inline constexpr std::string_view kGroupSendsFile = "group_sends.json";
inline constexpr std::string_view kGroupsLogTarget = "qv::svc::groups";
// An "offered" member that old is settled as "no-answer" at open.
inline constexpr std::uint64_t kOfferedSettleSecs = 86400;

enum class MemberLane : std::uint8_t { Live, Mailbox, Unknown };

struct GroupSendMember {
  std::string account_id;
  MemberLane lane = MemberLane::Unknown;
  std::optional<std::string> lane_text;  // the stored text of an unknown lane (none: absent)
  sm::GroupMemberState phase = sm::GroupMemberState::Queued;
  std::optional<std::string> ref_id;
  std::optional<std::string> detail_json;  // kept verbatim as JSON text
  std::optional<std::int64_t> updated_at;  // Unix seconds
  friend bool operator==(const GroupSendMember&, const GroupSendMember&) = default;
};

struct GroupSendRecord {
  std::string send_id;
  std::string group_id;
  std::int64_t started_at = 0;  // Unix seconds
  std::vector<std::string> file_names;
  std::optional<std::uint64_t> total_bytes;
  std::vector<GroupSendMember> members;
  friend bool operator==(const GroupSendRecord&, const GroupSendRecord&) = default;
};

// "skipped" … "fetched", as stored and shown.
std::string_view group_member_phase_text(sm::GroupMemberState phase);
// "live", "mailbox", or "" for no lane (also for a lane an older file named
// that is neither).
std::string_view member_lane_text(MemberLane lane);
// The member's detail as a text ("" for none).
std::string group_member_detail(const GroupSendMember& m);

// The stored file: members whose phase text is none of the ten phases are
// dropped from their send while reading.
struct GroupSendsFile {
  std::optional<std::string> owner_account;
  std::vector<GroupSendRecord> sends;
};
std::expected<GroupSendsFile, std::string> decode_group_sends_file(std::string_view text);
std::string encode_group_sends_file(std::string_view owner_account, const std::vector<GroupSendRecord>& sends);

struct GroupSendState {
  std::string owner_account;  // the account the sends belong to; written as owner_account
  std::vector<GroupSendRecord> sends;
  sm::GroupMemberTable members;
};

struct GroupSendsStore {
  NamedMutex<GroupSendState> state{"group sends lock"};
  NamedMutex<std::monostate> write_lock{"group sends write lock"};
};

// Indexes one send into the delivery state (its members' rows).
void record_group_send(GroupSendState& state, GroupSendRecord send, std::uint64_t now_secs, sm::TableOutput& out);

// What the fan-out learned of one member: its lane, phase, ref and detail.
struct GroupMemberEvent {
  std::string account_id;
  MemberLane lane = MemberLane::Unknown;
  sm::GroupMemberState phase = sm::GroupMemberState::Skipped;
  std::string ref_id;  // "" for none
  std::string detail;  // "" for none
  std::int64_t at_secs = 0;
};

// Writes the event into the member's record (appending the member to the
// send's members at its first event) and its row, without the edge check:
// the fan-out decides a member's lane and first phase itself. False, with
// the table's stale line, when `send_id` is no longer held.
bool dispatch_group_member_event(GroupSendState& state, std::string_view send_id, const GroupMemberEvent& event,
                                 sm::TableOutput& out);

// Drops the oldest sends while more than `kept` are held, each of their rows
// logged with cause "send dropped". Returns the groups that lost a send.
std::vector<std::string> evict_group_sends_past(GroupSendState& state, std::size_t kept, std::uint64_t now_secs,
                                                sm::TableOutput& out);

// The fan-out's entries: a new send recorded (the oldest beyond the bounds'
// `sends_kept` evicted), and one member event applied; both take "group
// sends lock" only for the change and log after releasing it. Neither saves.
void start_group_send(session::CoreSession& core, GroupSendRecord send);
void apply_group_member_event(session::CoreSession& core, std::string_view send_id, const GroupMemberEvent& event);

// A copy of every held send, the last recorded first.
std::vector<GroupSendRecord> collect_group_sends(session::CoreSession& core);

// Moves the member `account_id` of `send_id` to `to` along an allowed edge,
// in the record and in the table. False (logged "group member transition
// refused") when the edge is not allowed or no such member exists.
bool apply_group_member_transition(GroupSendState& state, std::string_view send_id, std::string_view account_id,
                                   sm::GroupMemberState to, std::string_view cause, std::uint64_t now_secs,
                                   sm::TableOutput& out);

// A live or mailbox delivery of a member moved: the member whose ref is
// `ref_id` (an offer id, a mailbox batch id) moves to `to` along an allowed
// edge and group_sends.json is saved. An id of no member, an empty one, or
// the member's own phase changes nothing; a refused edge is logged at debug.
void note_group_send_event(session::CoreSession& core, std::string_view ref_id, sm::GroupMemberState to);

// The open's row: installs `file` (already accepted for `account_id`),
// settling what the previous run left in flight: "offered" for a day or more
// becomes "no-answer", "sending" becomes "failed", each with cause "restart".
void install_group_sends(session::CoreSession& core, std::string_view account_id, GroupSendsFile file);

// Rewrites group_sends.json with every stored send. A failure is logged.
void save_group_sends(session::CoreSession& core, std::string_view group_id);

// Drains every stored send and its members' rows, then saves once per group
// that lost a send.
void clear_account_scoped_state(session::CoreSession& core);

// Drops the sends started before `cutoff` (Unix seconds) and their rows, then
// saves once per group that lost a send. Returns how many were dropped.
std::size_t drop_group_sends_before(session::CoreSession& core, std::int64_t cutoff, std::string_view cause);

}  // namespace qv::groups
