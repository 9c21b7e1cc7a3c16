#include "core/services/unpair/unpair_service.h"

#include <fmt/format.h>

#include "core/domain/pair_state/pair_state_proof.h"
#include "core/obs/log.h"
#include "core/services/control/control_service.h"
#include "core/services/pairing/live_pairing_state.h"
#include "core/wires/control/control_codec.h"

namespace qv::unpair {

UnpairService::UnpairService(UnpairServices s) : s_(std::move(s)) {
  if (!s_.console) s_.console = pair_state::stderr_console();
}

bool UnpairService::unpair_peer(const std::string& peer) {
  // 1. The generation the downgrade is checked against: a pairing that
  // commits after this point supersedes the unpair.
  const std::uint64_t epoch = s_.pairing->record_epoch(peer);
  // 2. The BLE handle.
  const std::optional<std::string> handle = s_.link->lookup_ble_handle(peer);
  // 3. The transfer gate.
  auto cls = nearby::is_known_device(*s_.classifier, peer);
  const nearby::Admission gate =
      nearby::peer_transfer_step(*s_.transfers, peer, !cls, cls.value_or(nearby::kClassOther),
                                 nearby::kAdmitEveryClass, sm::PeerTransferEvent::unpair());
  const bool admitted = gate == nearby::Admission::Admit;
  // 4. The notice, and the context it is sealed with, while the record lasts.
  std::optional<pair_state::PairStateMessage> notice;
  std::optional<control::ControlSealContext> context;
  const std::optional<LocalDevice> local = s_.local ? s_.local() : std::nullopt;
  if (admitted && local) {
    if (auto record = s_.pairing->lookup_pairing_record(peer)) {
      const auto nonce = pair_state::pair_state_nonce();
      const auto proof = pair_state::pair_state_proof(record->pairing_key.key(), pair_state::PairStateKind::Unpair,
                                                      local->device_id, peer, nonce);
      notice = pair_state::PairStateMessage::unpair(proof, nonce);
      if (handle) context = s_.control->current_control_seal_context(peer, local->device_pub);
    }
  }
  // 5. The downgrade.
  const pairing::DowngradeResult down = s_.pairing->downgrade_pairing(peer, epoch);
  if (down == pairing::DowngradeResult::Superseded) {
    s_.console(fmt::format("{}downgrade for {} superseded by a newer pairing that verified after the unpair began — "
                           "abandoning (BUG-1)",
                           pair_state::kBlePrefix, peer.substr(0, 16)));
    return false;
  }
  // 6. Queue the notice, then try it at once on a live link.
  if (notice) {
    s_.engine->queue_notice(peer, *notice);
    if (handle) {
      wires::ControlMessage msg = pair_state::encode_pair_state_cbor(*notice);
      Result<wires::ControlMessage> out = msg;
      if (context) out = control::seal_control_message(**context, msg);
      Result<std::string> line = out ? wires::encode_control_line(*out) : Result<std::string>(std::unexpected(out.error()));
      if (line && s_.link->write_line(*handle, *line)) s_.engine->outbox_forget_peer(peer);
    }
  }
  // 7. The control state the pairing keyed.
  s_.control->drop_peer_control_state(peer);
  // 8. Reconnect, the post-pairing session and the wire.
  s_.link->reconnect_peer_remove(peer);
  if (handle) {
    s_.link->cancel_post_pairing(*handle);
    if (admitted) s_.link->teardown_ble_control_wire(*handle);
  }
  // 9. The unified rows.
  s_.link->unpair_unified_rows(peer);
  return down == pairing::DowngradeResult::Removed;
}

void UnpairService::notify_pairing_state(const std::string& peer, pair_state::PairingState state) {
  auto listener = s_.pairing->pairing_listener();
  if (!listener || !*listener) return;
  (*listener)->on_state_changed(peer, std::string(pair_state::pairing_state_text(state)));
}

void UnpairService::honor_unknown_peer_nack(const std::string& peer) {
  const bool had_record = unpair_peer(peer);
  log::warn(kUnpairLogTarget, "unknown-peer NACK honored: pairing downgraded and auto-dial disabled for this peer",
            {{"peer", peer.substr(0, 16)}, {"had_record", had_record}});
  notify_pairing_state(peer, pair_state::PairingState::Unpaired);
}

}  // namespace qv::unpair
