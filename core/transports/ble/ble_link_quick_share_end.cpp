// The BLE half of ending a quick share: telling the peer, sealed, and letting
// go of the link the session rode unless something else still needs it.
#include "core/obs/log.h"
#include "core/transports/ble/ble_link.h"
#include "core/transports/ble/ble_link_names.h"
#include "core/wires/control/carrier_messages.h"

namespace qv::ble {

// Best effort: a missing raw connection, a refused seal or a failed write ends in a return or a
// debug log, and the caller hears nothing of it. So end_quick_share_session goes on to spare or
// release the link the same way whether or not the notice went out.
void BleLink::notify_quick_share_end(std::string_view device_id, std::string_view conn_id) {
  auto raw = ble_raw_conn_for(conn_id);
  if (!raw) return;
  // With no seal port the result is built as a NoMaterial refusal, so both cases take the same
  // path below and no unsealed line is ever written.
  auto sealed = deps_.seal ? deps_.seal->seal_for_peer(device_id, conn_id, wires::QuickShareEnd{})
                           : std::expected<std::string, ControlSealPort::Refusal>(
                                 std::unexpected(ControlSealPort::Refusal::NoMaterial));
  if (!sealed) {
    if (sealed.error() == ControlSealPort::Refusal::Busy)
      log::debug(kLinkLog, "the per-peer control seal was busy — skipping the quick-share-end notice",
                 {{"conn", cut(conn_id, 16)}});
    else
      log::debug(kLinkLog,
                 "no control-seal material for this peer — NOT telling it the session ended (its half lapses on its "
                 "own clock; a plaintext End is never an option)",
                 {{"conn", cut(conn_id, 16)}, {"peer", cut(device_id, 16)}});
    return;
  }
  if (Status s = write_line(*raw, *sealed); !s)
    log::debug(kLinkLog, "could not tell the peer its quick share session ended",
               {{"conn", cut(conn_id, 16)}, {"err", s.error().text}});
}

// Each peer is judged on its own, and the first reason to spare its link wins: authentication,
// then a riding transfer, then another claim. Only a link that passes all three is torn down.
void BleLink::end_quick_share_session(const std::vector<std::string>& peer_device_ids, bool tell) {
  for (const auto& peer : peer_device_ids) {
    auto conn = lookup_ble_handle(peer);
    if (!conn) {
      log::info(kLinkLog, "ended quick share session held no BLE link to release", {{"peer", cut(peer, 16)}});
      continue;
    }
    // An authenticated link is not put in ended_quick_held_, so a later drain does not offer it
    // for ending.
    if (ble_conn_is_authenticated(*conn)) {
      if (tell) notify_quick_share_end(peer, *conn);
      log::info(kLinkLog, "SPARING the BLE link: a pairing or cert KEX authenticated this wire",
                {{"peer", cut(peer, 16)}, {"conn", cut(*conn, 16)}, {"told", tell}});
      continue;
    }
    // Sent before the remaining checks, since the notice needs the raw connection that the
    // teardown below takes away. A link spared further down has therefore been told too.
    if (tell) notify_quick_share_end(peer, *conn);
    if (peer_transfer_state(peer, 1) == 3) {
      log::info(kLinkLog, "SPARING the BLE link: an accepted transfer is still riding it (d-0c9olg)",
                {{"peer", cut(peer, 16)}, {"conn", cut(*conn, 16)}});
      // Remembered so that drain_ended_quick_peers can hand the peer out later.
      ended_quick_held_.with([&](auto& s) { s.insert(peer); });
      continue;
    }
    const bool claimed = with_role([&](const RoleState* rs) {
      if (!rs) return false;
      for (const auto& [key, row] : rs->table.rows().rows()) {
        const bool proven = row.state == BleLinkState::UpAuth || row.state == BleLinkState::Unproven;
        // The peer's own row does not count as a claim: the same conn must be recorded, in a
        // proven state, under a different key.
        if (proven && row.payload.label == *conn && key != peer) return true;
      }
      return false;
    });
    if (claimed) {
      log::info(kLinkLog, "SPARING the BLE link: its OWNER records another lane's claim on it",
                {{"peer", cut(peer, 16)}, {"conn", cut(*conn, 16)}});
      ended_quick_held_.with([&](auto& s) { s.insert(peer); });
      continue;
    }
    log::debug(kLinkLog, "releasing the BLE link an ended quick share session was riding", {{"conn", cut(*conn, 16)}});
    teardown_ble_control_wire(*conn, true);
    ble_handles_.with([&](auto& m) { m.erase(peer); });
    if (may_dial_peer(peer)) {
      log::debug(kLinkLog,
                 "KEEPING the BLE dial address: the discovery lane owns this peer's reconnect row in its own right",
                 {{"peer", cut(peer, 16)}});
    } else {
      // This also drops the peer's dialed-address notes, and a burst still running for it stops
      // once it finds no row.
      reconnect_peer_remove(peer);
      log::debug(kLinkLog, "forgot the BLE dial address the ended quick share session was the only live context for",
                 {{"peer", cut(peer, 16)}});
    }
  }
}

std::vector<std::string> BleLink::drain_ended_quick_peers() {
  // The set is swapped for an empty one under its lock, so each held entry is handed out by one
  // drain only.
  auto taken = ended_quick_held_.with([](auto& s) { return std::exchange(s, {}); });
  std::vector<std::string> drained(taken.begin(), taken.end());
  // A peer whose handle has gone since it was held has no link left to end.
  std::erase_if(drained, [&](const std::string& p) { return !lookup_ble_handle(p); });
  return drained;
}

}  // namespace qv::ble
