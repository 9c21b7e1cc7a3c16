#include "desktop/commands/friend_rows_json.h"

#include <algorithm>

#include "core/domain/json_object_writer.h"
#include "core/session/core_session.h"
#include "core/session/friends/friend_queries.h"

namespace qv::desktop {

namespace {

// Each row's label, under one hold of the label store's lock. The rows and
// the labels are both in account order, so one walk pairs them.
void attach_labels(session::CoreSession& core, std::vector<FriendListRow>& rows) {
  core.friends().labels.with([&](const friends::LabelStore& s) {
    auto it = s.labels.begin();
    for (auto& row : rows) {
      while (it != s.labels.end() && it->first < row.entry.account_id) ++it;
      if (it == s.labels.end()) break;
      if (it->first != row.entry.account_id) continue;
      row.local_name = it->second.nickname;
      row.local_avatar = it->second.avatar_preset;
    }
  });
}

}  // namespace

std::vector<FriendListRow> friend_list_rows(session::CoreSession& core, std::vector<friends::FriendRow> entries) {
  std::ranges::sort(entries, {}, &friends::FriendRow::account_id);
  std::vector<FriendListRow> rows;
  rows.reserve(entries.size());
  for (auto& e : entries) {
    auto reset_at = friends::contact_reset_time(core, e.account_id);
    rows.push_back(FriendListRow{std::move(e), reset_at, std::nullopt, std::nullopt});
  }
  attach_labels(core, rows);
  return rows;
}

std::vector<FriendListRow> friend_list_rows(session::CoreSession& core, std::vector<friends::FriendListEntry> entries) {
  std::vector<FriendListRow> rows;
  rows.reserve(entries.size());
  for (auto& e : entries) rows.push_back(FriendListRow{std::move(e.row), e.reset_at, std::nullopt, std::nullopt});
  attach_labels(core, rows);
  return rows;
}

namespace {

// About what a row takes without its texts, for reserving the answer once.
constexpr std::size_t kFriendRowBytes = 140;

void write_friend_row(JsonObjectWriter& w, const friends::FriendRow& e, std::optional<std::int64_t> reset_at,
                      const std::optional<std::string>& name, const std::optional<std::string>& avatar) {
  (void)w.open_object_element();
  (void)w.string_member("account_id", e.account_id);
  (void)w.string_member("handle", e.handle);
  (void)w.bool_member("online", e.online);
  (void)w.bool_member("auto_accept", e.auto_accept);
  if (reset_at) (void)w.i64_member("reset_at", *reset_at);
  else (void)w.null_member("reset_at");
  (void)w.opt_string_member("local_name", name);
  (void)w.opt_string_member("local_avatar", avatar);
  (void)w.close_object();
}

}  // namespace

std::string friend_list_rows_json(const std::vector<FriendListRow>& rows) {
  std::string out;
  std::size_t size = 2;
  for (const auto& r : rows) {
    size += kFriendRowBytes + r.entry.account_id.size() + r.entry.handle.size() + r.local_name.value_or("").size() +
            r.local_avatar.value_or("").size();
  }
  out.reserve(size);
  auto w = JsonObjectWriter::array(out);
  for (const auto& r : rows) write_friend_row(w, r.entry, r.reset_at, r.local_name, r.local_avatar);
  (void)w.close_array();
  return out;
}

std::string friend_list_json(session::CoreSession& core, const std::vector<friends::FriendListEntry>& entries) {
  const std::optional<std::string> none;
  return core.friends().labels.with([&](const friends::LabelStore& s) {
    std::string out;
    std::size_t size = 2;
    for (const auto& e : entries) size += kFriendRowBytes + e.row.account_id.size() + e.row.handle.size();
    out.reserve(size + s.labels.size() * 32);
    auto w = JsonObjectWriter::array(out);
    // The entries and the labels are both in account order: one walk pairs them.
    auto it = s.labels.begin();
    for (const auto& e : entries) {
      while (it != s.labels.end() && it->first < e.row.account_id) ++it;
      const bool labelled = it != s.labels.end() && it->first == e.row.account_id;
      write_friend_row(w, e.row, e.reset_at, labelled ? it->second.nickname : none,
                       labelled ? it->second.avatar_preset : none);
    }
    (void)w.close_array();
    return out;
  });
}

std::string friend_request_rows_json(const std::vector<wires::FriendRequestResp>& rows) {
  std::string out;
  auto w = JsonObjectWriter::array(out);
  for (const auto& r : rows) {
    (void)w.open_object_element();
    (void)w.string_member("from_account", r.from_account);
    (void)w.string_member("from_handle", r.from_handle);
    (void)w.u64_member("created_at", static_cast<std::uint64_t>(std::max<std::int64_t>(r.created_at, 0)));
    (void)w.close_object();
  }
  (void)w.close_array();
  return out;
}

std::string friend_device_rows_json(const std::vector<friends::FriendDeviceListing>& rows) {
  std::string out;
  auto w = JsonObjectWriter::array(out);
  for (const auto& r : rows) {
    (void)w.open_object_element();
    (void)w.string_member("device_id", r.device_id);
    (void)w.string_member("device_name", r.device_name);
    (void)w.string_member("device_type", r.device_type);
    (void)w.bool_member("peer_needs_update", r.peer_needs_update);
    (void)w.close_object();
  }
  (void)w.close_array();
  return out;
}

}  // namespace qv::desktop
