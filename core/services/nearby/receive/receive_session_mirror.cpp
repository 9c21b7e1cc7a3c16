#include "core/services/nearby/receive/receive_session_mirror.h"

namespace qv::nearby {

WireKind receive_anchor_kind(const ports::ControlTransport& lane) {
  if (lane.is_ble()) return WireKind::Ble;
  return lane.is_lan() ? WireKind::Lan : WireKind::ServerSignal;
}

std::shared_ptr<ControlMirror> receive_session_mirror(std::shared_ptr<ports::ControlTransport> sealed, WireKind kind,
                                                      const sessions::SessionId& sid, const WaitClock& clock,
                                                      const sessions::AdmissionContext& receiver,
                                                      sessions::SealAdmittedLine seal) {
  auto mirror = std::make_shared<ControlMirror>(std::move(sealed), kind, clock, mirror_bounds(receiver.bounds));
  if (receiver.mirrors) receiver.mirrors->register_mirror(sid, mirror, std::move(seal));
  return mirror;
}

std::shared_ptr<ControlMirror> receive_session_mirror(const std::shared_ptr<KexRung>& rung,
                                                      const ports::ControlTransport& lane,
                                                      const sessions::SessionId& sid, const WaitClock& clock,
                                                      const sessions::AdmissionContext& receiver) {
  return receive_session_mirror(rung, receive_anchor_kind(lane), sid, clock, receiver, kex_rung_seal(rung));
}

}  // namespace qv::nearby
