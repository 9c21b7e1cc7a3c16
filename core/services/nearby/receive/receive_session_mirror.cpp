#include "core/services/nearby/receive/receive_session_mirror.h"

#include "core/services/sessions/receiver/receive_mirrors.h"

namespace qv::nearby {

namespace detail_receive_session_mirror {

WireKind anchor_kind(const ports::ControlTransport& lane) {
  if (lane.is_ble()) return WireKind::Ble;
  return lane.is_lan() ? WireKind::Lan : WireKind::ServerSignal;
}

}  // namespace detail_receive_session_mirror

std::shared_ptr<ControlMirror> receive_session_mirror(const std::shared_ptr<KexRung>& rung,
                                                      const ports::ControlTransport& lane,
                                                      const sessions::SessionId& sid, const WaitClock& clock,
                                                      const sessions::AdmissionContext& receiver) {
  auto mirror = std::make_shared<ControlMirror>(rung, detail_receive_session_mirror::anchor_kind(lane), clock,
                                                mirror_bounds(receiver.bounds));
  if (receiver.mirrors) {
    receiver.mirrors->register_mirror(
        sid, mirror, [weak = std::weak_ptr<KexRung>(rung)](std::shared_ptr<ports::ControlTransport> line) {
          auto session = weak.lock();
          return session ? std::shared_ptr<ports::ControlTransport>(new_kex_rung_over(*session, std::move(line)))
                         : nullptr;
        });
  }
  return mirror;
}

}  // namespace qv::nearby
