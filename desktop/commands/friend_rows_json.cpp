#include "desktop/commands/friend_rows_json.h"

#include <algorithm>

#include "core/domain/json_object_writer.h"
#include "core/session/core_session.h"
#include "core/session/friends/friend_queries.h"

namespace qv::desktop {

namespace {

// Each row's label, under one hold of the label store's lock.
void attach_labels(session::CoreSession& core, std::vector<FriendListRow>& rows) {
  core.friends().labels.with([&](const friends::LabelStore& s) {
    for (auto& row : rows) {
      auto it = s.labels.find(row.entry.account_id);
      if (it == s.labels.end()) continue;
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

std::string friend_list_rows_json(const std::vector<FriendListRow>& rows) {
  std::string out;
  auto w = JsonObjectWriter::array(out);
  for (const auto& r : rows) {
    (void)w.open_object_element();
    (void)w.string_member("account_id", r.entry.account_id);
    (void)w.string_member("handle", r.entry.handle);
    (void)w.bool_member("online", r.entry.online);
    (void)w.bool_member("auto_accept", r.entry.auto_accept);
    if (r.reset_at) (void)w.i64_member("reset_at", *r.reset_at);
    else (void)w.null_member("reset_at");
    (void)w.opt_string_member("local_name", r.local_name);
    (void)w.opt_string_member("local_avatar", r.local_avatar);
    (void)w.close_object();
  }
  (void)w.close_array();
  return out;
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
