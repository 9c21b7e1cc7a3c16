/*
 * Connects the link authentication held in auth_ with the BLE link and the session's hooks.
 * Inbound challenges, proofs, confirms and openers are passed to auth_, while the other methods
 * act on the link or call a hook. The link is held weakly and locked per call, so once it is gone
 * actions do nothing and queries answer false. The one piece of state handled here directly is
 * awaiting_advert_, which parks a pair check from initiator_authenticated until
 * on_proven_seal_salt releases it or forget_conn drops it.
 */
#include "core/session/nearby_pairing/pairing_link_auth.h"

#include "core/transports/ble/ble_link.h"
#include "core/wires/control/link_messages.h"

namespace qv::pairing {

std::optional<std::array<std::uint8_t, 16>> PairingLinkAuth::offer_link_nonce(std::string_view conn_id) {
  return auth_.offer_link_nonce(std::string(conn_id));
}

void PairingLinkAuth::send_reconnect_challenge(std::string_view conn_id, std::string_view device_id) {
  auth_.send_reconnect_challenge(std::string(conn_id), std::string(device_id));
}

bool PairingLinkAuth::challenge_open(std::string_view conn_id) { return auth_.challenge_open(std::string(conn_id)); }

// Both records must go: a parked check left behind would run for the old device if the same conn
// id later brought a proven advert.
void PairingLinkAuth::forget_conn(std::string_view conn_id) {
  auth_.forget(std::string(conn_id));
  awaiting_advert_.with([&](auto& m) {
    if (auto it = m.find(conn_id); it != m.end()) m.erase(it);
  });
}

Status PairingLinkAuth::on_reconnect_challenge(std::string_view conn_id, std::string_view peer_key,
                                               const wires::ReconnectChallenge& m) {
  return auth_.on_reconnect_challenge(std::string(conn_id), std::string(peer_key), m);
}

void PairingLinkAuth::on_reconnect_proof(std::string_view conn_id, std::string_view peer_id,
                                         const wires::ReconnectProof& m) {
  auth_.on_reconnect_proof(std::string(conn_id), std::string(peer_id), m);
}

void PairingLinkAuth::on_reconnect_confirm(std::string_view conn_id, const wires::ReconnectConfirm& m) {
  auth_.on_reconnect_confirm(std::string(conn_id), m);
}

bool PairingLinkAuth::on_link_opener(std::string_view conn_id, std::string_view peer_key, const wires::LinkOpener& m) {
  return auth_.on_link_opener(std::string(conn_id), std::string(peer_key), m);
}

// The label beside the opener is the fixed text "paired"; no opener from auth_ means no pair at
// all.
std::optional<std::pair<wires::LinkOpener, std::string>> PairingLinkAuth::make_link_opener(
    std::string_view device_id, const std::array<std::uint8_t, 16>& nonce) {
  auto m = auth_.make_link_opener(std::string(device_id), nonce);
  if (!m) return std::nullopt;
  return std::pair{std::move(*m), std::string("paired")};
}

void PairingLinkAuth::send(const std::string& conn, const wires::ControlMessage& m) {
  if (auto l = link_.lock()) l->send_control_on_conn(conn, m);
}

bool PairingLinkAuth::conn_live(const std::string& conn) {
  auto l = link_.lock();
  return l && l->has_live_ble_conn(conn);
}

void PairingLinkAuth::note_conn_peer(const std::string& peer_key, const std::string& device_id) {
  if (auto l = link_.lock()) l->note_ble_conn_peer(peer_key, device_id);
}

void PairingLinkAuth::send_seal_salt(const std::string& conn, const std::string& device_id) {
  // The link's advert carries its MAC for a paired peer: that is what lets a
  // peer that restarted (and drew a new half) be believed.
  if (auto l = link_.lock()) l->send_seal_salt_advert(conn, device_id);
}

// Runs the seal-salt hook, which is optional; without it this does nothing.
void PairingLinkAuth::check_reconnect_auth(const std::string& device_id, const std::string& conn) {
  if (hooks_.check_seal_salt) hooks_.check_seal_salt(device_id, conn);
}

void PairingLinkAuth::kick_pair_state_outbox(const std::string& device_id, const std::string& conn) {
  if (hooks_.kick_outbox) hooks_.kick_outbox(device_id, conn);
}

void PairingLinkAuth::mark_authenticated(const std::string& conn, const std::string& device_id) {
  if (auto l = link_.lock()) l->mark_conn_authenticated(conn, device_id);
}

bool PairingLinkAuth::is_authenticated(const std::string& conn) {
  auto l = link_.lock();
  return l && l->ble_conn_is_authenticated(conn);
}

// The handle is noted before the burst starts, so a lookup by device made during the burst can
// already find this conn.
void PairingLinkAuth::adopt(const std::string& conn, const std::string& device_id) {
  auto l = link_.lock();
  if (!l) return;
  l->note_ble_handle(device_id, conn);
  l->run_reconnect_burst(conn, device_id);
}

// Unlike adopt, this starts no reconnect burst. It notes the handle and then runs the pair check
// now or parks it. Without a pair_check hook or a raw conn it stops after the handle, so nothing
// is parked.
void PairingLinkAuth::initiator_authenticated(const std::string& conn, const std::string& device_id) {
  auto l = link_.lock();
  if (!l) return;
  l->note_ble_handle(device_id, conn);
  if (!hooks_.pair_check || !l->ble_raw_conn_for(conn)) return;
  // The dialed side advertises its half (with its MAC) only after our
  // confirm; a check sealed before that would use the half it had before a
  // restart, which it can no longer open. So the check waits for the advert.
  auto peek = l->ble_conn_accessor(conn);
  if (peek && peek->auth) {
    hooks_.pair_check(device_id, conn);
    return;
  }
  awaiting_advert_.with([&](auto& m) {
    // The map is bounded: when it is full, a new conn's check is not parked and will not run from
    // an advert, but a conn already present can still have its device replaced.
    if (m.size() < kMaxReconnectEntries || m.contains(conn)) m[conn] = device_id;
  });
}

// Taking the entry out makes the check run once per parking; a further advert on the same conn
// finds nothing and returns.
void PairingLinkAuth::on_proven_seal_salt(std::string_view conn_id) {
  auto device = awaiting_advert_.with([&](auto& m) -> std::optional<std::string> {
    auto it = m.find(conn_id);
    if (it == m.end()) return std::nullopt;
    auto d = std::move(it->second);
    m.erase(it);
    return d;
  });
  if (!device) return;
  const std::string conn(conn_id);
  // The hooks run after the map access has ended, so they may re-enter this class. The salt check
  // goes first, ahead of the pair check that relies on the peer's current half.
  if (hooks_.check_seal_salt) hooks_.check_seal_salt(*device, conn);
  // Called without a test because an entry is parked only when this hook was set.
  hooks_.pair_check(*device, conn);
}

}  // namespace qv::pairing
