/*
 * Translates numeric peer phases into named phases and emits them with the peer's id and
 * generation. The generation is passed on unchanged; nothing here compares it with an earlier one
 * or drops a repeated report.
 */
#include "desktop/events/peer_phase_events.h"

#include "core/domain/json_object_writer.h"
#include "desktop/events/event_bridge.h"
#include "desktop/events/event_names.h"

namespace qv::desktop {

void ShellPeerPhaseListener::on_peer_transfer_phase(std::string_view peer_device_id, std::uint8_t phase,
                                                    std::uint64_t generation) {
  std::string out;
  JsonObjectWriter w(out);
  (void)w.string_member("peer_device_id", peer_device_id);
  (void)w.string_member("phase", sm::transfer_phase_name(static_cast<sm::TransferPhase>(phase)));
  (void)w.u64_member("generation", generation);
  (void)w.close_object();
  emit_event_json(*app_, event::onPeerTransferPhase, out);
}

// The number is read as a LinkPhase, while the callback above reads its number as a TransferPhase.
// The two casts are not interchangeable, even though both parameters have the same type.
void ShellPeerPhaseListener::on_peer_link_state(std::string_view peer_device_id, std::uint8_t phase,
                                                std::uint64_t generation) {
  std::string out;
  JsonObjectWriter w(out);
  (void)w.string_member("peer_device_id", peer_device_id);
  (void)w.string_member("lane", "ble");
  (void)w.string_member("phase", sm::link_phase_name(static_cast<sm::LinkPhase>(phase)));
  (void)w.u64_member("generation", generation);
  (void)w.close_object();
  emit_event_json(*app_, event::onPeerLinkState, out);
}

}  // namespace qv::desktop
