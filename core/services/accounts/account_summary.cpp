/*
 * Joins the memoised link state with the session's live times into one snapshot, and renders such
 * a snapshot as JSON. The times go into the caller's copy, so the memo does not receive them.
 */
#include "core/services/accounts/account_summary.h"

#include "core/domain/json_object_writer.h"
#include "core/domain/saturating.h"
#include "core/session/core_session.h"

namespace qv::accounts {

AccountSummary account_summary(session::CoreSession& core) {
  AccountSummary summary = load_link_state(core);
  auto& times = core.account_live_times();
  summary.last_server_contact_secs = times.last_server_contact_secs.load();
  summary.last_friend_reconcile_secs = times.last_friend_reconcile_secs.load();
  // Loaded once into a local, so the zero test and the age test below see the same ping.
  const std::int64_t ping = times.last_presence_ping_secs.load();
  const auto now = static_cast<std::int64_t>(core.clock().unix_ms() / 1000);
  // With a 60 s window, a ping at 1000 is live at 1060 and no longer at 1061.
  summary.server_live = ping != 0 && sub_saturating(now, ping) <= core.account_timings().live_window_secs;
  return summary;
}

std::string account_info_json(const AccountSummary& s) {
  std::string out;
  JsonObjectWriter w(out);
  (void)w.bool_member("registered", s.registered);
  (void)w.string_member("account_id", s.account_id);
  (void)w.open_array_member("handles");
  for (const auto& h : s.handles) (void)w.string_element(h);
  (void)w.close_array();
  (void)w.string_member("username", s.username);
  (void)w.i64_member("last_server_contact_secs", s.last_server_contact_secs);
  (void)w.i64_member("last_friend_reconcile_secs", s.last_friend_reconcile_secs);
  (void)w.bool_member("revoked", s.revoked);
  (void)w.opt_string_member("avatar", s.avatar.empty() ? std::nullopt : std::optional<std::string>(s.avatar));
  (void)w.opt_string_member("primary", s.primary);
  (void)w.bool_member("server_live", s.server_live);
  (void)w.close_object();
  return out;
}

}  // namespace qv::accounts
