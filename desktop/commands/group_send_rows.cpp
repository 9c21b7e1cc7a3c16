#include "desktop/commands/group_send_rows.h"

#include "core/domain/json_object_writer.h"

namespace qv::desktop {

std::string group_send_outcome_json(const groups::GroupSendResult& result) {
  std::string out;
  JsonObjectWriter w(out);
  (void)w.string_member("group_id", result.group_id);
  (void)w.open_array_member("outcomes");
  for (const auto& o : result.outcomes) {
    (void)w.open_object_element();
    (void)w.string_member("account_id", o.account_id);
    (void)w.string_member("lane", groups::group_send_lane_text(o.lane));
    (void)w.string_member("detail", o.detail);
    (void)w.close_object();
  }
  (void)w.close_array();
  (void)w.close_object();
  return out;
}

std::string group_send_rows_json(const std::vector<groups::GroupSendRecord>& sends, const OfferRetryCheck& retry_check) {
  std::string out;
  auto w = JsonObjectWriter::array(out);
  for (const auto& s : sends) {
    (void)w.open_object_element();
    (void)w.string_member("send_id", s.send_id);
    (void)w.string_member("group_id", s.group_id);
    (void)w.i64_member("started_at", s.started_at);
    (void)w.open_array_member("file_names");
    for (const auto& n : s.file_names) (void)w.string_element(n);
    (void)w.close_array();
    (void)w.u64_member("total_bytes", s.total_bytes.value_or(0));
    (void)w.open_array_member("members");
    for (const auto& m : s.members) {
      const std::string ref = m.ref_id.value_or("");
      const bool can_retry = m.lane == groups::MemberLane::Live && m.phase == sm::GroupMemberState::Failed &&
                             retry_check && retry_check(ref);
      (void)w.open_object_element();
      (void)w.string_member("account_id", m.account_id);
      (void)w.string_member("lane", groups::member_lane_text(m.lane));
      (void)w.string_member("phase", groups::group_member_phase_text(m.phase));
      (void)w.string_member("ref_id", ref);
      (void)w.bool_member("can_retry", can_retry);
      (void)w.i64_member("updated_at", m.updated_at.value_or(0));
      (void)w.string_member("detail", groups::group_member_detail(m));
      (void)w.close_object();
    }
    (void)w.close_array();
    (void)w.close_object();
  }
  (void)w.close_array();
  return out;
}

}  // namespace qv::desktop
