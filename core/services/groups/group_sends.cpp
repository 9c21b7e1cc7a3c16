/*
 * Keeps the list of group sends, moves their members from phase to phase and stores the list as
 * JSON. GroupSendState holds the records and a member table beside them, and both change together
 * under the state lock. Table lines gather in a TableOutput and are flushed once that lock is
 * released. Starting a send or applying a member event changes memory only; save_group_sends
 * writes the file and tells the listener. Loading goes through decode_group_sends_file and then
 * install_group_sends, which settles phases left open.
 */
#include "core/services/groups/group_sends.h"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <limits>
#include <optional>
#include <utility>
#include <set>

#include <nlohmann/json.hpp>

#include "core/domain/json_object_writer.h"
#include "core/domain/json_record.h"
#include "core/domain/sm/sm_names.h"
#include "core/domain/strict_json.h"
#include "core/obs/log.h"
#include "core/platform/runtime/safe_runtime.h"
#include "core/ports/offer_listener.h"
#include "core/session/core_session.h"
#include "core/session/store_file.h"

namespace qv::groups {
namespace {

using nlohmann::json;
using sm::GroupMemberState;

// The position is the enumerator's number, used by casts in both directions, and the texts are
// what the file stores. A new phase needs its text at its own index, and a changed text makes
// older files' members unreadable.
constexpr std::array<std::string_view, 10> kPhaseTexts = {"skipped", "offered",   "sending",   "received", "failed",
                                                          "declined", "no-answer", "cancelled", "queued",   "fetched"};

std::optional<GroupMemberState> phase_of(std::string_view text) {
  for (std::size_t i = 0; i < kPhaseTexts.size(); ++i)
    if (kPhaseTexts[i] == text) return static_cast<GroupMemberState>(i);
  return std::nullopt;
}

std::string_view phase_text(GroupMemberState s) { return group_member_phase_text(s); }

// Whole seconds, rounded down: 1,999 ms gives 1.
std::uint64_t groups_now_secs(const session::CoreSession& core) { return core.clock().unix_ms() / 1000; }

// A member read from the file; nullopt (and no error) for an unknown phase.
JsonRead<std::optional<GroupSendMember>> read_member(const json& v) {
  static constexpr std::array<std::string_view, 6> kNames = {"account_id", "lane",   "phase",
                                                             "ref_id",     "detail", "updated_at"};
  // 0b101 sets bits 0 and 2, the places of "account_id" and "phase" in kNames. These two are
  // dereferenced below without a null check, so the mask and the order of names must change
  // together.
  auto m = json_record_req(v, kNames, "group send member", 0b101);
  if (!m) return std::unexpected(std::move(m.error()));
  GroupSendMember out;
  auto id = json_string(*(*m)[0], "account_id");
  if (!id) return std::unexpected(std::move(id.error()));
  out.account_id = std::move(*id);
  if (const json* lane = (*m)[1]; lane != nullptr && !lane->is_null()) {
    auto t = json_string(*lane, "lane");
    if (!t) return std::unexpected(std::move(t.error()));
    // An unfamiliar lane is no error: its text goes to lane_text and `lane` keeps its default.
    if (*t == "live") out.lane = MemberLane::Live;
    else if (*t == "mailbox") out.lane = MemberLane::Mailbox;
    else out.lane_text = std::move(*t);
  }
  auto phase = json_string(*(*m)[2], "phase");
  if (!phase) return std::unexpected(std::move(phase.error()));
  if (const json* ref = (*m)[3]; ref != nullptr && !ref->is_null()) {
    auto t = json_string(*ref, "ref_id");
    if (!t) return std::unexpected(std::move(t.error()));
    out.ref_id = std::move(*t);
  }
  // Any JSON type is accepted and kept as JSON text; member_detail_text later makes a plain string
  // of it.
  if (const json* detail = (*m)[4]; detail != nullptr && !detail->is_null()) out.detail_json = detail->dump();
  if (const json* at = (*m)[5]; at != nullptr && !at->is_null()) {
    auto t = json_i64(*at, "updated_at");
    if (!t) return std::unexpected(std::move(t.error()));
    out.updated_at = *t;
  }
  // The phase is looked up last, so a wrong type in another member is still an error even when the
  // phase is unknown.
  const auto state = phase_of(*phase);
  if (!state) return std::optional<GroupSendMember>{};
  out.phase = *state;
  return std::optional<GroupSendMember>(std::move(out));
}

JsonRead<GroupSendRecord> read_send(const json& v) {
  static constexpr std::array<std::string_view, 6> kNames = {"send_id",    "group_id",    "started_at",
                                                             "file_names", "total_bytes", "members"};
  // The 3 covers the first three names, which are read below without a null check; the other three
  // may be absent or null.
  auto m = json_record(v, kNames, "group send", 3);
  if (!m) return std::unexpected(std::move(m.error()));
  GroupSendRecord out;
  auto id = json_string(*(*m)[0], "send_id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto group = json_string(*(*m)[1], "group_id");
  if (!group) return std::unexpected(std::move(group.error()));
  auto started = json_i64(*(*m)[2], "started_at");
  if (!started) return std::unexpected(std::move(started.error()));
  out.send_id = std::move(*id);
  out.group_id = std::move(*group);
  out.started_at = *started;
  if (const json* names = (*m)[3]; names != nullptr && !names->is_null()) {
    auto list = json_array(*names, "file_names");
    if (!list) return std::unexpected(std::move(list.error()));
    for (const auto& n : **list) {
      auto t = json_string(n, "file name");
      if (!t) return std::unexpected(std::move(t.error()));
      out.file_names.push_back(std::move(*t));
    }
  }
  if (const json* total = (*m)[4]; total != nullptr && !total->is_null()) {
    auto t = json_u64(*total, "total_bytes");
    if (!t) return std::unexpected(std::move(t.error()));
    out.total_bytes = *t;
  }
  if (const json* members = (*m)[5]; members != nullptr && !members->is_null()) {
    auto list = json_array(*members, "members");
    if (!list) return std::unexpected(std::move(list.error()));
    for (const auto& one : **list) {
      auto member = read_member(one);
      // A malformed member fails the send and with it the whole file, while one with an unknown
      // phase is merely left out by the next line.
      if (!member) return std::unexpected(std::move(member.error()));
      if (*member) out.members.push_back(std::move(**member));
    }
  }
  return out;
}

// The detail as a text: an older file may hold any JSON there, kept as its
// JSON text.
std::string member_detail_text(const std::optional<std::string>& detail_json) {
  if (!detail_json) return "";
  const auto v = nlohmann::json::parse(*detail_json, nullptr, false);
  // A stored "\"busy\"" reads as busy, while an object such as {"code":1} comes back as its JSON
  // text. Text that does not parse is neither string nor null and is also returned as it stands.
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return *detail_json;
}

// Writes all six members even when they are unset: a missing ref, lane or detail becomes "" and a
// missing time 0. After a reload ref_id is therefore an empty string, not nullopt, which
// note_group_send_event has to allow for.
void put_member(std::string& out, const GroupSendMember& m) {
  out += "{\"account_id\":";
  append_json_string(out, m.account_id);
  out += ",\"lane\":";
  // Any other lane a file held is no lane.
  append_json_string(out, member_lane_text(m.lane));
  out += ",\"phase\":";
  append_json_string(out, phase_text(m.phase));
  out += ",\"ref_id\":";
  append_json_string(out, m.ref_id.value_or(""));
  out += ",\"updated_at\":";
  out += std::to_string(m.updated_at.value_or(0));
  out += ",\"detail\":";
  append_json_string(out, member_detail_text(m.detail_json));
  out += '}';
}

// Logs the table lines and writes the file once per group that lost a send.
void save_after_drop(session::CoreSession& core, sm::TableOutput& out, const std::set<std::string>& groups) {
  // Runs after the caller has released the state lock, since each save below takes it again.
  out.flush();
  // Each call writes the whole list, not one group's part; the group id serves the listener and
  // the log.
  for (const auto& g : groups) save_group_sends(core, g);
}

}  // namespace

// The index is not checked, so `phase` must be one of the ten values that have a text.
std::string_view group_member_phase_text(sm::GroupMemberState phase) {
  return kPhaseTexts[static_cast<std::size_t>(phase)];
}

std::string_view member_lane_text(MemberLane lane) {
  switch (lane) {
    case MemberLane::Live: return "live";
    case MemberLane::Mailbox: return "mailbox";
    case MemberLane::Unknown: break;
  }
  return "";
}

std::string group_member_detail(const GroupSendMember& m) { return member_detail_text(m.detail_json); }

// Any error fails the whole text, so the caller gets the complete file or none of it. A missing or
// null member leaves its default, so {} decodes to no owner and no sends.
std::expected<GroupSendsFile, std::string> decode_group_sends_file(std::string_view text) {
  auto doc = parse_strict_json(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  static constexpr std::array<std::string_view, 2> kNames = {"owner_account", "sends"};
  auto m = json_record(*doc, kNames, "group sends", 0);
  if (!m) return std::unexpected(std::move(m.error()));
  GroupSendsFile file;
  if (const json* owner = (*m)[0]; owner != nullptr && !owner->is_null()) {
    auto t = json_string(*owner, "owner_account");
    if (!t) return std::unexpected(std::move(t.error()));
    file.owner_account = std::move(*t);
  }
  if (const json* sends = (*m)[1]; sends != nullptr && !sends->is_null()) {
    auto list = json_array(*sends, "sends");
    if (!list) return std::unexpected(std::move(list.error()));
    for (const auto& one : **list) {
      auto send = read_send(one);
      if (!send) return std::unexpected(std::move(send.error()));
      file.sends.push_back(std::move(*send));
    }
  }
  return file;
}

// Writes the sends in the order given, which for the state is oldest first. That order matters on
// reload, because eviction takes from the front.
std::string encode_group_sends_file(std::string_view owner_account, const std::vector<GroupSendRecord>& sends) {
  std::string out = "{\"owner_account\":";
  append_json_string(out, owner_account);
  out += ",\"sends\":[";
  for (std::size_t i = 0; i < sends.size(); ++i) {
    const auto& s = sends[i];
    if (i) out += ',';
    out += "{\"send_id\":";
    append_json_string(out, s.send_id);
    out += ",\"group_id\":";
    append_json_string(out, s.group_id);
    out += ",\"started_at\":" + std::to_string(s.started_at) + ",\"file_names\":[";
    for (std::size_t j = 0; j < s.file_names.size(); ++j) {
      if (j) out += ',';
      append_json_string(out, s.file_names[j]);
    }
    out += "],\"total_bytes\":";
    // An unknown total is written as 0 and reads back as a present 0, not as absent.
    out += std::to_string(s.total_bytes.value_or(0));
    out += ",\"members\":[";
    for (std::size_t j = 0; j < s.members.size(); ++j) {
      if (j) out += ',';
      put_member(out, s.members[j]);
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

void record_group_send(GroupSendState& state, GroupSendRecord send, std::uint64_t now_secs, sm::TableOutput& out) {
  // The table is filled before the record is moved into the list; afterwards `send` no longer
  // holds its members. Appending at the back keeps the oldest send in front, as
  // evict_group_sends_past relies on.
  for (const auto& m : send.members)
    state.members.upsert(send.send_id, m.account_id, m.ref_id.value_or(""), m.phase, now_secs, "load", out);
  state.sends.push_back(std::move(send));
}

// Sets the member to what the event says without asking group_member_move_allowed, unlike
// apply_group_member_transition. An unknown send leaves a stale line and returns false, while an
// unknown account in a known send becomes a new member.
bool dispatch_group_member_event(GroupSendState& state, std::string_view send_id, const GroupMemberEvent& event,
                                 sm::TableOutput& out) {
  auto send = std::find_if(state.sends.begin(), state.sends.end(),
                           [&](const GroupSendRecord& s) { return s.send_id == send_id; });
  if (send == state.sends.end()) {
    out.add(sm::StaleRecord{sm::kGroupMember, event.account_id, std::string(send_id), "dispatch into a dropped send"});
    return false;
  }
  auto member = std::find_if(send->members.begin(), send->members.end(),
                             [&](const GroupSendMember& m) { return m.account_id == event.account_id; });
  if (member == send->members.end()) {
    GroupSendMember added;
    added.account_id = event.account_id;
    send->members.push_back(std::move(added));
    // push_back may move the members to new memory, so the iterator has to be taken afresh.
    member = std::prev(send->members.end());
  }
  member->lane = event.lane;
  member->lane_text.reset();
  member->phase = event.phase;
  member->ref_id = event.ref_id.empty() ? std::nullopt : std::optional<std::string>(event.ref_id);
  // The plain text is wrapped as a JSON string, because detail_json must hold JSON: busy is stored
  // with its quotes, and member_detail_text takes them off again.
  member->detail_json = event.detail.empty() ? std::nullopt : std::optional<std::string>(json(event.detail).dump());
  member->updated_at = event.at_secs;
  // The table takes unsigned seconds, so a negative time is raised to 0 first; -1 would otherwise
  // become 18446744073709551615. The record itself keeps the signed value.
  state.members.upsert(send->send_id, event.account_id, event.ref_id, event.phase,
                       static_cast<std::uint64_t>(std::max<std::int64_t>(event.at_secs, 0)), "dispatch", out);
  return true;
}

// Drops from the front until `kept` remain: with five sends and a limit of three, the two oldest
// go. The result names one group per dropped send, so a group can appear twice.
std::vector<std::string> evict_group_sends_past(GroupSendState& state, std::size_t kept, std::uint64_t now_secs,
                                                sm::TableOutput& out) {
  std::vector<std::string> groups;
  while (state.sends.size() > kept) {
    // This reference is valid only until the erase below, so the table rows and the group id are
    // dealt with first.
    const GroupSendRecord& oldest = state.sends.front();
    for (const auto& m : oldest.members) state.members.remove(oldest.send_id, m.account_id, now_secs, "send dropped", out);
    groups.push_back(oldest.group_id);
    state.sends.erase(state.sends.begin());
  }
  return groups;
}

void start_group_send(session::CoreSession& core, GroupSendRecord send) {
  const std::uint64_t now = groups_now_secs(core);
  const std::size_t kept = core.group_stores().bounds.sends_kept;
  sm::TableOutput out;
  // Recording and evicting share one hold of the lock, so no other thread sees a list longer than
  // the limit.
  core.group_sends().state.with([&](GroupSendState& state) {
    record_group_send(state, std::move(send), now, out);
    evict_group_sends_past(state, kept, now, out);
  });
  out.flush();
}

void apply_group_member_event(session::CoreSession& core, std::string_view send_id, const GroupMemberEvent& event) {
  sm::TableOutput out;
  core.group_sends().state.with([&](GroupSendState& state) { dispatch_group_member_event(state, send_id, event, out); });
  out.flush();
}

std::vector<GroupSendRecord> collect_group_sends(session::CoreSession& core) {
  // Copies the list under the lock, so the caller can use it freely afterwards; reversing the copy
  // puts the newest send first and leaves the state's own order alone.
  auto sends = core.group_sends().state.with([](const GroupSendState& state) { return state.sends; });
  std::reverse(sends.begin(), sends.end());
  return sends;
}

// Moves one member if the transition rules allow it. Returns true as well when the member already
// has that phase, without touching its time or the table. An unknown send, an unknown member and a
// forbidden move all end in the warning and false.
bool apply_group_member_transition(GroupSendState& state, std::string_view send_id, std::string_view account_id,
                                   sm::GroupMemberState to, std::string_view cause, std::uint64_t now_secs,
                                   sm::TableOutput& out) {
  for (auto& send : state.sends) {
    if (send.send_id != send_id) continue;
    for (auto& m : send.members) {
      if (m.account_id != account_id) continue;
      if (m.phase == to) return true;
      // Leaves the member loop only; the break after that loop ends the search through the sends.
      if (!sm::group_member_move_allowed(m.phase, to)) break;
      m.phase = to;
      m.updated_at = static_cast<std::int64_t>(now_secs);
      state.members.upsert(send.send_id, m.account_id, m.ref_id.value_or(""), to, now_secs, cause, out);
      return true;
    }
    break;
  }
  log::warn(kGroupsLogTarget, "group member transition refused",
            {{"send", std::string(send_id)}, {"member", std::string(account_id)}, {"to", phase_text(to)}});
  return false;
}

void note_group_send_event(session::CoreSession& core, std::string_view ref_id, sm::GroupMemberState to) {
  // Members loaded from a file can hold an empty ref, so an empty `ref_id` would match the first
  // of them and move the wrong member.
  if (ref_id.empty()) return;
  const std::uint64_t now = groups_now_secs(core);
  sm::TableOutput out;
  // These carry the outcome out of the lambda, so that logging and saving happen after the state
  // lock is released.
  std::optional<std::string> saved_group;
  std::optional<std::pair<std::string, GroupMemberState>> refused;  // member, from
  bool found = false;
  core.group_sends().state.with([&](GroupSendState& state) {
    for (auto& send : state.sends) {
      for (auto& m : send.members) {
        // An absent ref never equals a text, so the dereference further down has a value. The
        // first member with the ref ends the search.
        if (m.ref_id != ref_id) continue;
        found = true;
        // Returns from the lambda, not the function. A repeated event counts as found but sets no
        // group to save, so it causes neither a stale line nor a write.
        if (m.phase == to) return;
        if (!sm::group_member_move_allowed(m.phase, to)) {
          refused.emplace(m.account_id, m.phase);
          return;
        }
        m.phase = to;
        m.updated_at = static_cast<std::int64_t>(now);
        state.members.upsert(send.send_id, m.account_id, *m.ref_id, to, now, "event", out);
        saved_group = send.group_id;
        return;
      }
    }
  });
  if (!found) out.add(sm::StaleRecord{sm::kGroupMember, std::string(ref_id), "", "no group member holds this ref"});
  out.flush();
  if (refused) {
    log::debug(kGroupsLogTarget, "group member transition refused",
               {{"member", refused->first}, {"from", phase_text(refused->second)}, {"to", phase_text(to)}});
  }
  // Only a real move is saved. The call must stay outside the state lock: save_group_sends takes
  // the write lock first and the state lock inside it, and the opposite order could deadlock with
  // another save.
  if (saved_group) save_group_sends(core, *saved_group);
}

// Replaces the whole state with the loaded sends under `account_id`; the owner named in the file
// is not consulted here. Members left as sending or long offered are then settled in memory, and
// this function does not write the result back.
void install_group_sends(session::CoreSession& core, std::string_view account_id, GroupSendsFile file) {
  const std::uint64_t now = groups_now_secs(core);
  sm::TableOutput load_lines;  // both written once the lock is released
  sm::TableOutput out;
  core.group_sends().state.with([&](GroupSendState& state) {
    state = GroupSendState{};
    state.owner_account = std::string(account_id);
    for (auto& send : file.sends) record_group_send(state, std::move(send), now, load_lines);
    struct Move {
      std::string send, member;
      GroupMemberState to;
    };
    // Moves are collected first and applied after the walk, so each decision rests on the phases
    // as loaded.
    std::vector<Move> moves;
    for (const auto& send : state.sends) {
      for (const auto& m : send.members) {
        // A member loaded as sending fails whatever its age, while an offered one gets no-answer
        // only once kOfferedSettleSecs have passed.
        if (m.phase == GroupMemberState::Sending) {
          moves.push_back({send.send_id, m.account_id, GroupMemberState::Failed});
        } else if (m.phase == GroupMemberState::Offered) {
          const std::int64_t at = m.updated_at.value_or(0);
          // A time ahead of the clock must be ruled out before the cast: five seconds ahead gives
          // -5, which as unsigned is huge and would count as long overdue. A missing time counts
          // as 0 and so as very old.
          if (at <= static_cast<std::int64_t>(now) &&
              static_cast<std::uint64_t>(static_cast<std::int64_t>(now) - at) >= kOfferedSettleSecs)
            moves.push_back({send.send_id, m.account_id, GroupMemberState::NoAnswer});
        }
      }
    }
    // The moves pass through the same transition check as others; a refused one is logged and
    // leaves the member as it was.
    for (const auto& mv : moves) apply_group_member_transition(state, mv.send, mv.member, mv.to, "restart", now, out);
  });
  load_lines.flush();
  out.flush();
}

namespace group_sends_detail {

// Takes its arguments by value because the coroutine may run after the caller has returned;
// references could then point at destroyed objects.
boost::asio::awaitable<void> tell_group_sends_changed(std::shared_ptr<OfferListener> listener, std::string group_id) {
  listener->on_group_sends_changed(group_id);
  co_return;
}

}  // namespace group_sends_detail

void save_group_sends(session::CoreSession& core, std::string_view group_id) {
  auto& store = core.group_sends();
  // The state is encoded while the write lock is held. If it were encoded before, two saves could
  // reach the disk in the wrong order and the older list would win. The state lock covers the
  // encoding alone, so other threads need not wait for the disk.
  Status s = store.write_lock.with([&](std::monostate&) {
    const std::string bytes = store.state.with(
        [](const GroupSendState& st) { return encode_group_sends_file(st.owner_account, st.sends); });
    return session::write_store_file(core.data_dir(), kGroupSendsFile, bytes, "write group sends");
  });
  // A failed write is logged and goes no further: memory keeps the change, and the listener is
  // still told.
  if (!s) {
    log::warn(kGroupsLogTarget, "save group sends failed",
              {{"group_id", std::string(group_id)}, {"error", format_qv_error(s.error())}});
  }
  // The shell is told on a runtime worker, so that no lock of ours is held
  // while it runs.
  auto listener = core.offer_listener_slot().with([](const std::shared_ptr<OfferListener>& l) { return l; });
  // Without a listener or a runtime the notice is skipped; the file has been handled by then.
  if (listener && core.runtime())
    (void)core.runtime()->spawn(group_sends_detail::tell_group_sends_changed(std::move(listener), std::string(group_id)));
}

// Passes the largest 64-bit time as cutoff, so sends of any ordinary start time are dropped, and
// their groups are saved and announced.
void clear_account_scoped_state(session::CoreSession& core) {
  drop_group_sends_before(core, std::numeric_limits<std::int64_t>::max(), "send dropped");
}

// Drops sends that started before `cutoff` and returns how many: with a cutoff of 1000, one from
// 999 goes and one from 1000 stays. The groups form a set, so two dropped sends of one group count
// as two but cause one save. If nothing is dropped, nothing is written.
std::size_t drop_group_sends_before(session::CoreSession& core, std::int64_t cutoff, std::string_view cause) {
  const std::uint64_t now = groups_now_secs(core);
  sm::TableOutput out;
  std::set<std::string> groups;
  std::size_t dropped = 0;
  core.group_sends().state.with([&](GroupSendState& state) {
    std::vector<GroupSendRecord> kept;
    for (auto& send : state.sends) {
      if (send.started_at >= cutoff) {
        kept.push_back(std::move(send));
        continue;
      }
      // The table rows go together with the record, under the same lock, so the table keeps no
      // member of a send that is gone.
      for (const auto& m : send.members) state.members.remove(send.send_id, m.account_id, now, cause, out);
      groups.insert(send.group_id);
      ++dropped;
    }
    state.sends = std::move(kept);
  });
  save_after_drop(core, out, groups);
  return dropped;
}

}  // namespace qv::groups
