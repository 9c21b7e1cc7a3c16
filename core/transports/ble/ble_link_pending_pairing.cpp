// Pairings that wait for the link their dial brings up: stashed before the
// dial, run (or closed, when cancelled meanwhile) once the link lands, failed
// when the dial ends without one.
#include <fmt/format.h>

#include "core/obs/log.h"
#include "core/transports/ble/ble_link.h"
#include "core/transports/ble/ble_link_names.h"

namespace qv::ble {

// A waiting record (stage 0 to 4) under the key is overwritten without being told. A cancelled one
// refuses the newcomer, so that a link landing late is still closed, unless pending.replace lifts
// that block.
Status BleLink::add_pending_ble_pairing(std::string_view peer_key, PendingBlePairing pending) {
  return pending_pairings_.with([&](auto& m) -> Status {
    auto it = m.find(peer_key);
    if (!pending.replace && it != m.end() && it->second.stage > 4) {
      return fail(ErrorKind::Transport, "pairing already in progress");
    }
    // Comes before the cap check because overwriting does not grow the table: with 8 keys held, a
    // ninth is refused but a held one still goes in.
    if (it != m.end()) {
      it->second = std::move(pending);
      return {};
    }
    if (m.size() >= kMaxPendingBlePairings) {
      return fail(ErrorKind::Transport, fmt::format("too many pending BLE pairings (cap {})", kMaxPendingBlePairings));
    }
    m.emplace(std::string(peer_key), std::move(pending));
    return {};
  });
}

bool BleLink::ble_pending_pairing() const {
  return pending_pairings_.with([](const auto& m) {
    for (const auto& [k, p] : m)
      if (p.stage <= 4) return true;
    return false;
  });
}

std::optional<PendingBlePairing> BleLink::take_pending_pairing(std::string_view peer_key) {
  return pending_pairings_.with([&](auto& m) -> std::optional<PendingBlePairing> {
    auto it = m.find(peer_key);
    if (it == m.end()) return std::nullopt;
    auto out = std::move(it->second);
    m.erase(it);
    return out;
  });
}

bool BleLink::cancel_pending_pairing(std::string_view pairing_id) {
  return pending_pairings_.with([&](auto& m) {
    for (auto& [k, p] : m) {
      if (p.pairing_id == pairing_id && p.stage <= 4) {
        // The record is marked rather than erased: without it a landing link would find no
        // pairing, and on_pairing_link_landed would return false instead of closing the link.
        p.stage = kPendingPairingCancelled;
        return true;
      }
    }
    return false;
  });
}

// True means a record was taken, not that the pairing ran: a cancelled record, or one without a
// raw conn or callback, gives true as well.
bool BleLink::on_pairing_link_landed(std::string_view peer_key, std::string_view conn_id) {
  auto raw = ble_raw_conn_for(conn_id);
  auto pending = take_pending_pairing(peer_key);
  if (!pending) return false;
  if (pending->stage > 4) {
    log::info(kLinkLog, "a link landed for a cancelled pairing; closing it, nothing is sent",
              {{"pairing", cut(pending->pairing_id, 8)}, {"conn", cut(conn_id, 16)}});
    release_central_link(conn_id);
    return true;
  }
  if (!raw || !pending->on_landed) return true;
  // Runs once the record has left the table and outside with(), so the callback can park a new
  // pairing under the same key.
  pending->on_landed(LinkHandoff{std::string(conn_id), std::string(peer_key), std::string(), std::move(raw)});
  return true;
}

bool BleLink::any_live_link() const {
  return with_role([](const RoleState* rs) { return rs && !rs->collect_live_links().empty(); });
}

}  // namespace qv::ble
