// The BLE role state: one row per peer key (its link's state, who dialed,
// which conn, who owns it, whether a dial holds the slot), the radio's link
// limits and the advertising and scanning wishes. The rules that decide
// whether a dial may start and whether an inbound link is admitted live here,
// over the rows alone.
//
// Not thread-safe: the BLE link keeps it behind "ble_role lock". Every change
// of a row is added to a TableOutput that the caller flushes after releasing
// that lock (transition lines and link-state events).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain/error.h"
#include "core/domain/sm/ble_link_table.h"

namespace qv::ble {

using sm::BleLinkState;

// One radio operation of a plan, applied in order with the radio's own calls.
enum class RadioStep : std::uint8_t { StopScan = 0, StartScan = 1, StopAdvertising = 2, StartAdvertising = 3 };
using RadioPlan = std::vector<RadioStep>;

// The most links the radio may hold at once when it can be central and
// peripheral together, and the cap on a stated served-centrals ceiling.
inline constexpr std::uint32_t kMaxConcurrentLinks = 6;

// How a key's row judges a new link: 4 no row; 0 a dial or a retired row;
// 1 our committed central; 2 our authenticated central; 3 a live inbound link.
enum class LinkKind : std::uint8_t { DialOrRetired = 0, OurCentral = 1, OurAuthCentral = 2, Inbound = 3, None = 4 };

enum class RefusalReason : std::uint8_t { OursKept = 0, CrossConnect = 1, MaxLinks = 2, MaxServed = 3 };
// The refusal's text, with the limit where the reason has one.
std::string refusal_text(RefusalReason reason, std::uint32_t count);

struct LinkAdmission {
  bool admitted = false;
  // Admitted: the key of the row the link takes over, and that row's label.
  std::optional<std::string> superseded_key;
  std::optional<std::string> superseded_label;
  bool supersedes = false;
  // Refused.
  RefusalReason reason = RefusalReason::OursKept;
  std::uint32_t count = 0;
};

// A live row with a conn id, as the liveness sweep visits it.
struct LiveLink {
  std::string key;
  bool inbound = false;
  std::string conn_id;
};

// What admission asks about keys while it judges a link.
struct AdmissionLookups {
  // The device id a BLE key stands for (the key itself when nothing maps it).
  std::function<std::string(std::string_view)> resolve_peer_id;
  // The visible key the unified device list records for a BLE key, or none.
  std::function<std::optional<std::string>(std::string_view)> visible_key_of;
};

struct RoleState {
  sm::BleLinkTable table;
  std::optional<std::uint32_t> link_limit;      // links this device may dial; none: no ceiling
  std::optional<std::uint32_t> served_ceiling;  // capped at 6; none: the radio states none
  bool can_advertise = false;
  bool caps_flag3 = false;
  bool both_roles = false;  // the radio holds central and peripheral at once
  bool scanning_wanted = false;
  bool advertising_wanted = false;
  bool full_plan = false;
  std::uint16_t counter16 = 0;
  std::uint8_t counter8 = 0;

  // --- accessors (Part of the dial limits) ---
  const sm::BleLinkRows::Row* row(std::string_view key) const { return table.rows().find(key); }
  bool holds_live_inbound(std::string_view key) const;
  bool hold_of(std::string_view key) const;
  // The row's state byte, 255 without a row.
  std::uint8_t state_of(std::string_view key) const;
  std::size_t count_outbound_rows() const;
  std::size_t count_open_rows() const;
  std::vector<std::string> served_central_conns() const;
  bool any_dial_or_hold() const;
  LinkKind kind_of(std::string_view key) const;

  // --- row changes; `now` is monotonic ms ---
  void set_row(std::string_view key, BleLinkState state, const sm::BleLinkPayload& payload, std::int64_t now,
               std::string_view cause, sm::TableOutput& out);
  void remove_row(std::string_view key, std::int64_t now, std::string_view cause, sm::TableOutput& out);
  // A row that keeps a dial hold retires ("link-end-holds-dial"); any other is
  // removed with `cause`.
  void link_end_dial_hold(std::string_view key, std::string_view cause, std::int64_t now, sm::TableOutput& out);
  // Clears a set hold (a retired row goes, "hold-released"); whether one was held.
  bool release_dial_hold(std::string_view key, std::int64_t now, sm::TableOutput& out);
  // The live row whose label is `conn_id` is now authenticated (state 2,
  // "authenticated"); a row still keyed by the conn moves first to
  // `resolved` ("bridged") when that key has no row or a retired one. False
  // when no live row carries the label.
  bool note_authenticated(std::string_view conn_id, std::string_view resolved, std::int64_t now, sm::TableOutput& out);
  // Ends every live row of `device_id` that belongs to another conn.
  void note_reconnected(std::string_view conn_id, std::string_view device_id, std::int64_t now, sm::TableOutput& out);
  // Removes a live row of the key ("readmitted"), then sets it Up as inbound.
  void note_readmitted(std::string_view key, std::string_view conn_id, std::string_view device_id,
                       std::string_view cause, std::int64_t now, sm::TableOutput& out);
  // An authenticated row must prove itself again; whether it was marked.
  bool mark_link_proof_stale(std::string_view key, std::string_view cause, std::int64_t now, sm::TableOutput& out);

  // --- plans ---
  // The steps after a link ended: scan, and advertise where allowed, unless a
  // dial is outstanding or holds the slot (then nothing).
  RadioPlan link_end_plan();
  // Resume scanning unless the caller reports a blocker or it is wanted already.
  RadioPlan plan_resume_scan(bool blocker);

  // --- rules ---
  // Whether this device may dial `key` now. On success the key's row is a
  // fresh dial (state 0, dial number from `next_dial_no`) and the plan stops
  // the scan. Transport errors name the rule that refused.
  Result<RadioPlan> check_dial_limits(std::string_view key, std::int64_t now, std::uint64_t dial_no,
                                      sm::TableOutput& out);
  // The concurrent-link limit an inbound link is judged by.
  std::uint32_t concurrent_limit() const;
  // The key under which an inbound link of `peer_key` is judged.
  std::string role_key_for_link(std::string_view peer_key,
                                const std::optional<std::pair<std::string, std::string>>& tie_break,
                                const AdmissionLookups& lookups) const;
  // Judges an inbound link and records it on admission.
  LinkAdmission admit_or_refuse_link(std::string_view peer_key, std::string_view conn_id,
                                     const std::optional<std::pair<std::string, std::string>>& tie_break,
                                     bool inbound_over_ours, const AdmissionLookups& lookups, std::int64_t now,
                                     sm::TableOutput& out);
  // Inbound rows in state 2 or 3 whose last change is at least `min_age_ms`
  // old, oldest first (ties by key): (key, conn id).
  std::vector<std::pair<std::string, std::string>> stale_served_rows(std::int64_t now, std::int64_t min_age_ms) const;

  // --- sweeps ---
  std::vector<LiveLink> collect_live_links() const;
  std::size_t mark_links_thawed(std::string_view cause, std::int64_t now, sm::TableOutput& out);
};

}  // namespace qv::ble
