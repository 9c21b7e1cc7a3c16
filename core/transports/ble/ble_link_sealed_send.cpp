// One message to a peer, sealed under its control-seal context, on a conn:
// what a same-account notice rides. Nothing is ever sent in the clear in its
// place.
#include "core/transports/ble/ble_link.h"

namespace qv::ble {

Status BleLink::send_sealed_on_conn(std::string_view conn_id, std::string_view device_id,
                                    const wires::ControlMessage& msg) {
  auto raw = ble_raw_conn_for(conn_id);
  if (!raw) return fail(ErrorKind::Transport, "ble raw closed");
  auto sealed = deps_.seal ? deps_.seal->seal_for_peer(device_id, conn_id, msg)
                           : std::expected<std::string, ControlSealPort::Refusal>(
                                 std::unexpected(ControlSealPort::Refusal::NoMaterial));
  if (!sealed) {
    return fail(ErrorKind::Transport, sealed.error() == ControlSealPort::Refusal::Busy
                                          ? "the per-peer control seal is busy"
                                          : "no control-seal context for the peer to send under");
  }
  return write_line(*raw, *sealed);
}

}  // namespace qv::ble
