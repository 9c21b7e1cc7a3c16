#include "core/services/nearby/receive/receive_session_mirror.h"

#include "core/domain/crypto/hex.h"
#include "core/obs/log.h"
#include "core/services/nearby/nearby_log_internal.h"
#include "core/services/sessions/receiver/receive_data_plane.h"

namespace qv::nearby {
namespace detail_receive_session_mirror {

// The sender's LAN control line rides the carrier its data stream came over:
// when that stream broke (a reset may reach the control line only after this
// side's next line was written into it) or stalled (the line writes into the
// same hole), this side's lines go another way at once.
void watch_data_path_loss(sessions::ReceiveDataPlane& data, const sessions::SessionId& sid,
                          const std::shared_ptr<ControlMirror>& mirror) {
  data.set_data_path_loss_watcher(
      sid, [weak = std::weak_ptr<ControlMirror>(mirror), session = crypto::hex_lower(sid)](
               ports::LanDataLoss how, const boost::asio::ip::address& peer,
               std::chrono::steady_clock::time_point stream_began) {
        auto m = weak.lock();
        if (!m) return;
        log::info(kNearbyLog,
                  how == ports::LanDataLoss::Stalled ? "the LAN data stream stalled; the receive's control leaves the LAN"
                                                     : "the LAN data stream broke; the receive's control leaves the LAN",
                  {{"session", short_session(session)}, {"peer", peer.to_string()}});
        m->note_lan_data_path_lost_from(how, peer, stream_began);
      });
}

}  // namespace detail_receive_session_mirror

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
  if (receiver.data) detail_receive_session_mirror::watch_data_path_loss(*receiver.data, sid, mirror);
  return mirror;
}

std::shared_ptr<ControlMirror> receive_session_mirror(const std::shared_ptr<KexRung>& rung,
                                                      const ports::ControlTransport& lane,
                                                      const sessions::SessionId& sid, const WaitClock& clock,
                                                      const sessions::AdmissionContext& receiver) {
  return receive_session_mirror(rung, receive_anchor_kind(lane), sid, clock, receiver, kex_rung_seal(rung));
}

}  // namespace qv::nearby
