/*
 * Judges dials and inbound links against the table's rows and records the outcome there. A dial
 * enters as Dialing through check_dial_limits, an inbound link as Up through admit_or_refuse_link;
 * note_authenticated lifts a live row to UpAuth, and mark_link_proof_stale lowers it to Unproven.
 * A row whose dial still holds the slot is retired as Abandoned when its link ends, and
 * release_dial_hold removes it later. A granted dial clears the scanning wish, and link_end_plan
 * sets it again once no dial or hold is left.
 */
#include "core/transports/ble/role_state.h"

#include <algorithm>

#include <fmt/format.h>

namespace qv::ble {
namespace {

// Up, UpAuth and Unproven are the states with a link in place; a link waiting to prove itself
// again is still live. Dialing and Abandoned are not.
bool is_live(BleLinkState s) {
  return s == BleLinkState::Up || s == BleLinkState::UpAuth || s == BleLinkState::Unproven;
}

}  // namespace

std::string refusal_text(RefusalReason reason, std::uint32_t count) {
  switch (reason) {
    case RefusalReason::OursKept: return "our committed central to this peer is the link both ends keep";
    case RefusalReason::CrossConnect: return "a GATT link to this peer is already active (cross-connect)";
    case RefusalReason::MaxLinks: return fmt::format("max concurrent BLE links reached ({})", count);
    case RefusalReason::MaxServed: return fmt::format("max served BLE centrals reached ({})", count);
  }
  // Reached only by a value outside the enum.
  return {};
}

bool RoleState::holds_live_inbound(std::string_view key) const {
  const auto* r = row(key);
  return r && is_live(r->state) && r->payload.inbound;
}

bool RoleState::hold_of(std::string_view key) const {
  const auto* r = row(key);
  return r && r->payload.hold;
}

std::uint8_t RoleState::state_of(std::string_view key) const {
  const auto* r = row(key);
  return r ? static_cast<std::uint8_t>(r->state) : 255;
}

// Dials in progress count as outbound too. A retired row does not, even while it keeps a hold.
std::size_t RoleState::count_outbound_rows() const {
  std::size_t n = 0;
  for (const auto& [k, r] : table.rows().rows()) n += r.state != BleLinkState::Abandoned && !r.payload.inbound;
  return n;
}

std::size_t RoleState::count_open_rows() const {
  std::size_t n = 0;
  for (const auto& [k, r] : table.rows().rows()) n += r.state != BleLinkState::Abandoned;
  return n;
}

std::vector<std::string> RoleState::served_central_conns() const {
  std::vector<std::string> out;
  for (const auto& [k, r] : table.rows().rows())
    if (is_live(r.state) && r.payload.inbound && r.payload.conn_id) out.push_back(*r.payload.conn_id);
  return out;
}

// The hold is tested whatever the state, so a retired row that still holds the slot counts.
bool RoleState::any_dial_or_hold() const {
  for (const auto& [k, r] : table.rows().rows())
    if (r.state == BleLinkState::Dialing || r.payload.hold) return true;
  return false;
}

LinkKind RoleState::kind_of(std::string_view key) const {
  const auto* r = row(key);
  if (!r) return LinkKind::None;
  switch (r->state) {
    case BleLinkState::Dialing:
    case BleLinkState::Abandoned: return LinkKind::DialOrRetired;
    case BleLinkState::Up: return r->payload.inbound ? LinkKind::Inbound : LinkKind::OurCentral;
    case BleLinkState::UpAuth:
    // Unproven ranks with UpAuth, so a central of ours that must prove itself again still refuses
    // a new inbound link as a cross-connect and cannot be superseded like one that is merely Up.
    case BleLinkState::Unproven: return r->payload.inbound ? LinkKind::Inbound : LinkKind::OurAuthCentral;
  }
  return LinkKind::None;
}

void RoleState::set_row(std::string_view key, BleLinkState state, const sm::BleLinkPayload& payload,
                        std::int64_t now, std::string_view cause, sm::TableOutput& out) {
  table.upsert(key, state, payload, now, cause, out);
}

void RoleState::remove_row(std::string_view key, std::int64_t now, std::string_view cause, sm::TableOutput& out) {
  table.remove(key, now, cause, out);
}

// The retired row keeps the hold visible: check_dial_limits refuses a new dial to the key and
// link_end_plan stays empty until release_dial_hold. In that case the given `cause` is not used.
void RoleState::link_end_dial_hold(std::string_view key, std::string_view cause, std::int64_t now,
                                   sm::TableOutput& out) {
  const auto* r = row(key);
  if (!r) return;
  if (r->payload.hold) {
    set_row(key, BleLinkState::Abandoned, r->payload, now, "link-end-holds-dial", out);
  } else {
    remove_row(key, now, cause, out);
  }
}

bool RoleState::release_dial_hold(std::string_view key, std::int64_t now, sm::TableOutput& out) {
  const auto* r = row(key);
  if (!r || !r->payload.hold) return false;
  if (r->state == BleLinkState::Abandoned) {
    remove_row(key, now, "hold-released", out);
  } else {
    // Only the flag changes here. The row keeps its state, and this branch adds nothing to `out`.
    table.payload_of(key)->hold = false;
  }
  return true;
}

void RoleState::note_reconnected(std::string_view conn_id, std::string_view device_id, std::int64_t now,
                                 sm::TableOutput& out) {
  // Keys are copied first because ending a link changes the table, which must not happen while its
  // rows are being walked.
  std::vector<std::string> ending;
  for (const auto& [k, r] : table.rows().rows()) {
    if (!is_live(r.state)) continue;
    // A row without a device id is matched by its own key instead.
    const bool same_device = r.payload.device_id ? *r.payload.device_id == device_id : k == device_id;
    if (same_device && r.payload.conn_id && *r.payload.conn_id != conn_id) ending.push_back(k);
  }
  for (const auto& k : ending) link_end_dial_hold(k, "reconnected", now, out);
}

void RoleState::note_readmitted(std::string_view key, std::string_view conn_id, std::string_view device_id,
                                std::string_view cause, std::int64_t now, sm::TableOutput& out) {
  if (const auto* r = row(key); r && is_live(r->state)) remove_row(key, now, "readmitted", out);
  // The payload starts fresh, so no hold or dial number of the removed row carries over. The label
  // is set to the conn id because note_authenticated finds the row by it.
  sm::BleLinkPayload p;
  p.inbound = true;
  p.conn_id = std::string(conn_id);
  p.device_id = std::string(device_id);
  p.label = std::string(conn_id);
  set_row(key, BleLinkState::Up, p, now, cause, out);
}

bool RoleState::note_authenticated(std::string_view conn_id, std::string_view resolved, std::int64_t now,
                                   sm::TableOutput& out) {
  std::optional<std::string> key;
  for (const auto& [k, r] : table.rows().rows()) {
    if (is_live(r.state) && r.payload.label == conn_id) {
      key = k;
      break;
    }
  }
  if (!key) return false;
  // A copy, since the row it comes from may be removed below before the payload is written again.
  sm::BleLinkPayload p = row(*key)->payload;
  // Only a row still keyed by its conn id moves. If `resolved` already has a row that is not
  // retired, the link stays under its conn key and is authenticated there.
  if (*key == conn_id && resolved != conn_id) {
    const auto* former = row(resolved);
    if (!former || former->state == BleLinkState::Abandoned) {
      // An outbound row keeps the dial it came from.
      if (former && !p.inbound) p.dial_no = former->payload.dial_no;
      // The state is read before the removal destroys the row, so the move keeps it and the step
      // to UpAuth below is a separate change.
      const BleLinkState state = row(*key)->state;
      remove_row(*key, now, "bridged", out);
      key = std::string(resolved);
      set_row(*key, state, p, now, "bridged", out);
    }
  }
  set_row(*key, BleLinkState::UpAuth, p, now, "authenticated", out);
  return true;
}

bool RoleState::mark_link_proof_stale(std::string_view key, std::string_view cause, std::int64_t now,
                                      sm::TableOutput& out) {
  const auto* r = row(key);
  if (!r || r->state != BleLinkState::UpAuth) return false;
  set_row(key, BleLinkState::Unproven, r->payload, now, cause, out);
  return true;
}

// The wishes are recorded together with the steps, so a plan_resume_scan that follows returns
// nothing. With a dial or hold outstanding, both the plan and the wishes are left alone.
RadioPlan RoleState::link_end_plan() {
  if (any_dial_or_hold()) return {};
  RadioPlan plan{RadioStep::StartScan};
  scanning_wanted = true;
  full_plan = true;
  if (can_advertise) {
    plan.push_back(RadioStep::StartAdvertising);
    advertising_wanted = true;
  }
  return plan;
}

RadioPlan RoleState::plan_resume_scan(bool blocker) {
  if (blocker || scanning_wanted) return {};
  scanning_wanted = true;
  return {RadioStep::StartScan};
}

Result<RadioPlan> RoleState::check_dial_limits(std::string_view key, std::int64_t now, std::uint64_t dial_no,
                                               sm::TableOutput& out) {
  const auto* r = row(key);
  const bool absent_or_retired = !r || r->state == BleLinkState::Abandoned;
  // The ceiling on dialed links is tested only when the key has no open row; otherwise the
  // per-peer rule below gives the refusal.
  if (absent_or_retired && link_limit && count_outbound_rows() >= *link_limit)
    return fail(ErrorKind::Transport, fmt::format("max central BLE links reached ({})", *link_limit));
  // A radio that cannot hold both roles gets a limit of 1, so a single open row, even an inbound
  // one to another peer, refuses the dial.
  const std::uint32_t limit = both_roles ? kMaxConcurrentLinks : 1;
  if (!absent_or_retired) return fail(ErrorKind::Transport, "a GATT link to this peer is already active (per-peer rule)");
  // Only a retired row can get here with a hold, as open rows were refused above.
  if (r && r->payload.hold) return fail(ErrorKind::Transport, "an earlier dial to this peer has not settled yet");
  if (count_open_rows() >= limit)
    return fail(ErrorKind::Transport, fmt::format("max concurrent BLE links reached ({})", limit));
  sm::BleLinkPayload p;
  p.dial_no = dial_no;
  set_row(key, BleLinkState::Dialing, p, now, "dial", out);
  scanning_wanted = false;
  return RadioPlan{RadioStep::StopScan};
}

// Without both roles, an open outbound row, a dial or a hold brings the limit to 1. Otherwise the
// served ceiling applies, capped at 6: a ceiling of 4 gives 4, one of 9 gives 6, and none gives 1.
std::uint32_t RoleState::concurrent_limit() const {
  if (both_roles) return kMaxConcurrentLinks;
  for (const auto& [k, r] : table.rows().rows()) {
    if (r.state != BleLinkState::Abandoned && !r.payload.inbound) return 1;
    if (r.state == BleLinkState::Dialing || r.payload.hold) return 1;
  }
  return served_ceiling ? std::min(*served_ceiling, kMaxConcurrentLinks) : 1;
}

std::string RoleState::role_key_for_link(std::string_view peer_key,
                                         const std::optional<std::pair<std::string, std::string>>& tie_break,
                                         const AdmissionLookups& lookups) const {
  std::string device = lookups.resolve_peer_id(peer_key);
  // Without a tie-break the resolved device id is the key. With one, rows that an inbound link
  // could take over are also matched by visible key, so a dial recorded under another BLE key of
  // the same peer is found. Only the second half of the pair is read.
  if (!tie_break) return device;
  for (const auto& [k, r] : table.rows().rows()) {
    const LinkKind kind = kind_of(k);
    if (kind != LinkKind::DialOrRetired && kind != LinkKind::OurCentral) continue;
    if (k == device) return k;
    if (auto vk = lookups.visible_key_of(k); vk && *vk == tie_break->second) return k;
  }
  return device;
}

// Refusals by kind come first, then the served ceiling, then the concurrent limit. `key` names the
// row being judged, while the admitted link is always recorded under `device`; the two can differ
// when the tie-break matched a visible key.
LinkAdmission RoleState::admit_or_refuse_link(std::string_view peer_key, std::string_view conn_id,
                                              const std::optional<std::pair<std::string, std::string>>& tie_break,
                                              bool inbound_over_ours, const AdmissionLookups& lookups,
                                              std::int64_t now, sm::TableOutput& out) {
  LinkAdmission refused;
  const std::string device = lookups.resolve_peer_id(peer_key);
  const std::string key = role_key_for_link(peer_key, tie_break, lookups);
  const LinkKind kind = kind_of(key);
  if (kind == LinkKind::OurCentral && !inbound_over_ours) {
    refused.reason = RefusalReason::OursKept;
    return refused;
  }
  if (kind == LinkKind::OurAuthCentral || kind == LinkKind::Inbound) {
    refused.reason = RefusalReason::CrossConnect;
    return refused;
  }
  if (served_ceiling) {
    std::uint32_t served = 0;
    // A row that already carries this conn id is left out, so a link admitted again does not count
    // against itself.
    for (const auto& [k, r] : table.rows().rows())
      if (r.state != BleLinkState::Abandoned && r.payload.inbound && r.payload.conn_id != std::optional<std::string>(conn_id))
        ++served;
    if (served >= *served_ceiling) {
      refused.reason = RefusalReason::MaxServed;
      refused.count = *served_ceiling;
      return refused;
    }
  }
  // Taken before rows change below, so a dial about to be withdrawn still shapes the limit.
  const std::uint32_t limit = concurrent_limit();
  if (kind == LinkKind::DialOrRetired || kind == LinkKind::OurCentral) {
    const auto* r = row(key);
    // The label is copied now, because note_reconnected may remove the row before the result is
    // built.
    std::optional<std::string> label = r ? r->payload.label : std::nullopt;
    note_reconnected(conn_id, device, now, out);
    std::size_t open = count_open_rows();
    // The row about to be replaced must not use up the slot. With a lone dial to this peer and a
    // limit of 1, open drops from 1 to 0 and the link is admitted.
    if (const auto* again = row(key); again && again->state != BleLinkState::Abandoned && open > 0) --open;
    if (open >= limit) {
      refused.reason = RefusalReason::MaxLinks;
      refused.count = limit;
      return refused;
    }
    // Looked up again because note_reconnected may have removed or retired the row. A dial is
    // retired with its payload, so its hold survives under `key`; a committed central is removed
    // outright.
    if (const auto* again = row(key)) {
      if (again->state == BleLinkState::Dialing) {
        set_row(key, BleLinkState::Abandoned, again->payload, now, "withdrawn", out);
      } else if (again->state == BleLinkState::Up) {
        remove_row(key, now, "withdrawn", out);
      }
    }
    note_readmitted(device, conn_id, device, "inbound-over-ours", now, out);
    LinkAdmission ok;
    ok.admitted = true;
    ok.supersedes = true;
    ok.superseded_key = key;
    ok.superseded_label = label;
    return ok;
  }
  // Older links of the same device end before the count, so a peer that comes back on a new conn
  // does not compete with its former one.
  note_reconnected(conn_id, device, now, out);
  if (count_open_rows() >= limit) {
    refused.reason = RefusalReason::MaxLinks;
    refused.count = limit;
    return refused;
  }
  note_readmitted(device, conn_id, device, "inbound", now, out);
  LinkAdmission ok;
  ok.admitted = true;
  return ok;
}

// The age test includes the bound: with now 12000 and a minimum of 5000, a row entered at 7000 is
// listed. A row without a conn id reports its key in that place.
std::vector<std::pair<std::string, std::string>> RoleState::stale_served_rows(std::int64_t now,
                                                                              std::int64_t min_age_ms) const {
  struct Item {
    std::int64_t at;
    std::string key;
    std::string conn;
  };
  std::vector<Item> items;
  for (const auto& [k, r] : table.rows().rows()) {
    if ((r.state == BleLinkState::UpAuth || r.state == BleLinkState::Unproven) && r.payload.inbound &&
        now - r.entered >= min_age_ms)
      items.push_back({r.entered, k, r.payload.conn_id.value_or(k)});
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.at != b.at ? a.at < b.at : a.key < b.key;
  });
  std::vector<std::pair<std::string, std::string>> out;
  // The strings are moved out only after the sort, which still compares the keys.
  for (auto& i : items) out.emplace_back(std::move(i.key), std::move(i.conn));
  return out;
}

std::vector<LiveLink> RoleState::collect_live_links() const {
  struct Item {
    std::int64_t at;
    LiveLink link;
  };
  std::vector<Item> items;
  // A live row without a conn id is left out, as the result has to name the conn. The order is
  // oldest first, with ties by key.
  for (const auto& [k, r] : table.rows().rows())
    if (is_live(r.state) && r.payload.conn_id) items.push_back({r.entered, {k, r.payload.inbound, *r.payload.conn_id}});
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return a.at != b.at ? a.at < b.at : a.link.key < b.link.key;
  });
  std::vector<LiveLink> out;
  for (auto& i : items) out.push_back(std::move(i.link));
  return out;
}

// The keys are copied first because marking changes rows. Only rows in UpAuth are marked and
// counted, so a second call straight after returns 0.
std::size_t RoleState::mark_links_thawed(std::string_view cause, std::int64_t now, sm::TableOutput& out) {
  std::vector<std::string> keys;
  for (const auto& [k, r] : table.rows().rows()) keys.push_back(k);
  std::size_t n = 0;
  for (const auto& k : keys) n += mark_link_proof_stale(k, cause, now, out);
  return n;
}

}  // namespace qv::ble
