// How links end: teardown of a control wire, the per-conn tables cleared,
// the link-end bookkeeping that re-opens the radio, a lost link, and a dial
// that produced none.
#include "core/obs/log.h"
#include "core/transports/ble/ble_link.h"
#include "core/transports/ble/ble_link_names.h"

namespace qv::ble {

// Goes from the conn to the device recorded for it, then asks for that device's transfer state; 3
// is the one value that counts as running. A conn with no recorded peer yields false, so a
// teardown of it is not spared.
bool BleLink::transfer_running_on_link(std::string_view conn_id) const {
  auto device = ble_conn_peers_.with([&](const auto& m) -> std::optional<std::string> {
    const auto* v = m.find(conn_id);
    return v ? std::optional<std::string>(*v) : std::nullopt;
  });
  return device && peer_transfer_state(*device, 1) == 3;
}

// Sets the shared flag before erasing the entry, since whoever holds the flag can no longer be
// reached through the table afterwards. An entry without a flag is still erased and still returns
// true; false means there was no entry.
bool BleLink::cancel_post_pairing(std::string_view conn_id) {
  return post_pairing_.with([&](auto& m) {
    auto it = m.find(conn_id);
    if (it == m.end()) return false;
    if (it->second.cancel) it->second.cancel->store(true);
    m.erase(it);
    return true;
  });
}

// Stops and erases like cancel_post_pairing, but hands the stop object back so the caller can keep
// using it once the entry is gone. An entry that has no stop object is left in place and gives
// nullptr, where cancel_post_pairing would erase it.
std::shared_ptr<PostPairingStop> BleLink::take_post_pairing_reader(std::string_view conn_id) {
  return post_pairing_.with([&](auto& m) -> std::shared_ptr<PostPairingStop> {
    auto it = m.find(conn_id);
    if (it == m.end() || !it->second.cancel) return nullptr;
    auto stop = it->second.cancel;
    stop->store(true);
    m.erase(it);
    return stop;
  });
}

bool BleLink::serves_post_pairing(std::string_view conn_id) const {
  return post_pairing_.with([&](const auto& m) { return m.contains(conn_id); });
}

// Closes the conn at the radio, clears its tables, then does the role bookkeeping. A running
// transfer stops all three, even when link_end is true, so a caller cannot assume the conn is gone
// on return.
void BleLink::teardown_ble_control_wire(std::string_view conn_id, bool link_end) {
  if (transfer_running_on_link(conn_id)) {
    log::warn(kLinkLog, "BLE control wire teardown SPARED: an accepted transfer is running on it (d-0c9olg)",
              {{"conn", cut(conn_id, 16)}});
    return;
  }
  // Has to be read before clear_ble_conn_state erases the raw entry. Read later it would be false,
  // and a call with link_end false would skip ble_link_ended, leaving the role row as it was.
  const bool had_raw = ble_raw_conn_for(conn_id) != nullptr;
  forget_ble_conn(conn_id);
  clear_ble_conn_state(conn_id);
  if (had_raw || link_end) ble_link_ended(conn_id);
}

void BleLink::forget_ble_conn(std::string_view conn_id) {
  if (auto r = radio()) (void)r->disconnect(std::string(conn_id));
}

void BleLink::release_central_link(std::string_view conn_id) {
  if (auto r = radio()) (void)r->release_central(std::string(conn_id));
}

void BleLink::clear_ble_conn_state(std::string_view conn_id) {
  purge_ble_peer_state(conn_id);
  remove_ble_conn_entries(conn_id);
}

// Drops what the conn had proven or been served, but leaves raw_conns_ and conns_ alone;
// remove_ble_conn_entries clears those.
void BleLink::purge_ble_peer_state(std::string_view conn_id) {
  authenticated_.with([&](auto& v) { std::erase_if(v, [&](const auto& e) { return e.conn_id == conn_id; }); });
  if (deps_.auth) deps_.auth->forget_conn(conn_id);
  friend_dials_served_.with([&](auto& v) { std::erase(v, conn_id); });
}

// Both entries are moved into locals, so what they own is destroyed when the function returns and
// not inside the table callbacks. `gone` is declared after `raw` and is therefore destroyed first.
void BleLink::remove_ble_conn_entries(std::string_view conn_id) {
  std::shared_ptr<ports::BleRawConnection> raw;
  raw_conns_.with([&](auto& m) {
    if (auto it = m.find(conn_id); it != m.end()) {
      raw = std::move(it->second);
      m.erase(it);
    }
  });
  // The record's line channel closes as it goes, ending the link's readers.
  std::optional<BleConn> gone;
  conns_.with([&](auto& m) {
    if (auto it = m.find(conn_id); it != m.end()) {
      gone.emplace(std::move(it->second));
      m.erase(it);
    }
  });
}

// Live rows are matched by conn id, but the hold is set by the row's key, and the two can differ.
// The plan is returned even when no row matched, so the radio is replanned either way.
void BleLink::ble_link_ended(std::string_view conn_id) {
  change_roles_and_replan([&](RoleState& rs, sm::TableOutput& out) {
    for (const auto& live : rs.collect_live_links())
      if (live.conn_id == conn_id) rs.link_end_dial_hold(live.key, "link-end", now_ms(), out);
    return rs.link_end_plan();
  });
}

// Settles the roles, clears the conn's tables, then decides whether and when to redial. The device
// is looked up before the tables are purged, because the redial decision at the end still needs
// it.
void BleLink::ble_on_disconnected(std::string_view conn_id) {
  // Erasing the mark while testing it makes one refusal excuse one disconnect; the next disconnect
  // on this conn id takes the full path unless another refusal marks it again.
  if (refused_served_.with([&](auto& s) { return s.erase(std::string(conn_id)) > 0; })) {
    // Two crossing links can share one conn id, for example "peer" both as our central and as a
    // refused served central. The end of the refused one must not clear the records our central
    // still uses.
    const bool ours_live = with_role([&](const RoleState* rs) {
      if (!rs) return false;
      for (const auto& l : rs->collect_live_links())
        if (l.conn_id == conn_id && !l.inbound) return true;
      return false;
    });
    if (ours_live) {
      log::debug(kLinkLog, "a refused served central ended on the conn our own central holds — keeping our central",
                 {{"conn", cut(conn_id, 16)}});
      return;
    }
  }
  ble_link_ended(conn_id);
  const std::optional<std::string> device = pairing_handle_of(conn_id);
  (void)cancel_post_pairing(conn_id);
  purge_ble_peer_state(conn_id);
  if (radio()) remove_ble_conn_entries(conn_id);
  if (!device) return;
  const auto tier = trust().peer_tier(*device);
  // A redial needs a reason: a running transfer or a known tier. A stranger in mid-transfer is
  // redialed, a paired peer is redialed with no transfer, and a stranger with neither is let go.
  if (peer_transfer_state(*device, 1) != 3 && !tier) return;
  // Both ends of a paired link see it end; were both to redial, their
  // crossing links would share one conn id on each side and neither would
  // stay proven. As on a sighting, the device with the lower visible key
  // redials first and the other waits for it before it dials.
  if (tier == wires::PeerTier::Paired && deps_.identity.visible_key_hex) {
    const AdmissionLookups look = lookups();
    auto theirs = look.visible_key_of(conn_id);
    if (!theirs) {
      if (auto addr = reconnect_peer_get(*device)) theirs = look.visible_key_of(*addr);
    }
    // The keys compare as strings: with ours "0102030405060708", a peer at "0000000000000000"
    // redials first and we wait, while for "ffffffffffffffff" we dial at once. An unknown peer key
    // also falls through to the immediate redial.
    if (theirs && *deps_.identity.visible_key_hex > *theirs) {
      log::debug(kLinkLog, "paired link ended — the peer has the lower visible key and redials first",
                 {{"peer", cut(*device, 16)}});
      return arm_auto_reconnect_after_peer(*device);
    }
  }
  arm_auto_reconnect(*device);
}

void BleLink::ble_on_dial_failed(std::string_view peer_key) {
  log::debug(kLinkLog, "central dial failed before a link came up", {{"conn", cut(peer_key, 17)}});
  settle_dial_without_link(peer_key);
  (void)bare_dial(peer_key);
  fail_dial_waiters(peer_key);
}

// If there is no dial hold to release, a live inbound link from the peer keeps its row and the
// radio plan stays empty; otherwise the leftover row is removed. The remaining paths end in a
// replan.
void BleLink::settle_dial_without_link(std::string_view peer_key) {
  const std::string device = resolve_ble_peer_id(peer_key);
  change_roles_and_replan([&](RoleState& rs, sm::TableOutput& out) -> RadioPlan {
    if (!rs.release_dial_hold(device, now_ms(), out)) {
      if (rs.holds_live_inbound(device)) return {};
      if (rs.row(device)) rs.remove_row(device, now_ms(), "remove-peer", out);
    }
    return rs.link_end_plan();
  });
}

// Gives up on a peer without disturbing a live inbound link or a hold already set. A row still
// dialing turns Abandoned with a hold, an Abandoned row without a hold is removed, and other rows
// only cause a replan.
void BleLink::end_link_disposition(std::string_view peer_key) {
  const std::string device = resolve_ble_peer_id(peer_key);
  change_roles_and_replan([&](RoleState& rs, sm::TableOutput& out) -> RadioPlan {
    if (rs.holds_live_inbound(device) || rs.hold_of(device)) return {};
    const auto* r = rs.row(device);
    if (r && r->state == BleLinkState::Dialing) {
      // The dial keeps the scan held until the adapter reports, or the
      // sweep releases the hold.
      sm::BleLinkPayload p = r->payload;
      p.hold = true;
      // The sweep ages the hold from this moment. Set at 20 s with passes every 3 s, it is 8 s old
      // at the 28 s pass and stays, then 11 s old at 31 s and is released.
      p.hold_set = now_ms();
      rs.set_row(device, BleLinkState::Abandoned, p, now_ms(), "abandon", out);
      return {};
    }
    if (r && r->state == BleLinkState::Abandoned) rs.remove_row(device, now_ms(), "abandon-no-dial", out);
    return rs.link_end_plan();
  });
}

}  // namespace qv::ble
