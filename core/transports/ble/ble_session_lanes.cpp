// Session lanes on a peer's post-pairing link: opening this side's lane of
// a session, finding the running post-pairing session of a conn, and what
// the listener does with the lanes the peer opens.
#include "core/domain/crypto/hex.h"
#include "core/obs/log.h"
#include "core/transports/ble/ble_link.h"
#include "core/transports/ble/ble_link_names.h"
#include "core/wires/control/control_codec.h"
#include "core/wires/mux/mux_link.h"

namespace qv::ble {

std::optional<std::pair<std::shared_ptr<mux::MuxLink>, std::shared_ptr<PostPairingStop>>>
BleLink::post_pairing_cancel_handle(std::string_view device_id, const ports::BleRawConnection& raw) const {
  using Handle = std::pair<std::shared_ptr<mux::MuxLink>, std::shared_ptr<PostPairingStop>>;
  if (!authenticated_conn_matches(raw.conn_id(), device_id)) return std::nullopt;
  return post_pairing_.with([&](const auto& m) -> std::optional<Handle> {
    auto it = m.find(raw.conn_id());
    // A session armed on an earlier write turn of the conn serves a link
    // that is gone.
    if (it == m.end() || !it->second.mux || !it->second.cancel || it->second.gen != raw.gen()) return std::nullopt;
    return Handle{it->second.mux, it->second.cancel};
  });
}

std::shared_ptr<mux::MuxLane> BleLink::mux_lane_open_local(std::string_view device_id, const wire::LaneId& sid) const {
  auto conn = lookup_ble_handle(device_id);
  if (!conn) return nullptr;
  auto raw = ble_raw_conn_for(*conn);
  if (!raw) return nullptr;
  // The post-pairing session's lanes, else those of a proven link's loop.
  std::shared_ptr<mux::MuxLink> mux;
  if (auto session = post_pairing_cancel_handle(device_id, *raw)) mux = session->first;
  else mux = proven_link_mux(device_id, *raw);
  if (!mux) return nullptr;
  auto lane = mux::mux_route_sid(*mux, sid);
  if (!lane) {
    log::debug(kLinkLog, "no session lane on the post-pairing link",
               {{"peer", cut(device_id, 16)}, {"error", lane.error().text}});
    return nullptr;
  }
  return std::move(*lane);
}

std::function<bool(const wire::LaneId&)> BleLink::peer_lane_gate(std::weak_ptr<BleLink> weak, std::string conn_id,
                                                                 std::string device_id) {
  // A peer lane opens only for a session whose live mirror takes it, and
  // only while the conn stays authenticated for this peer.
  return [weak = std::move(weak), conn = std::move(conn_id), device = std::move(device_id)](const wire::LaneId& sid) {
    auto l = weak.lock();
    return l && l->deps_.session_lanes && l->authenticated_conn_matches(conn, device) &&
           l->deps_.session_lanes->wants_peer_lane(device, sid);
  };
}

void BleLink::take_peer_opened_lanes(const mux::MuxLink& mux, std::string_view conn_id, std::string_view device_id) {
  // The listener feeds the link itself, so every lane a line opened is
  // queued by now: none is waited for.
  while (auto popped = mux.acceptor().pop_now()) {
    if (!popped->item || !*popped->item) continue;
    std::shared_ptr<mux::MuxLane> lane = std::move(*popped->item);
    const wire::LaneId sid = lane->lane_id();
    std::optional<bool> admitted;
    if (deps_.session_lanes && authenticated_conn_matches(conn_id, device_id))
      admitted = deps_.session_lanes->offer_standby_lane(device_id, sid, lane);
    if (admitted) {
      log::info("qv::svc::control", "peer-opened BLE lane re-admitted as standby control on its live session mirror",
                {{"peer", cut(device_id, 16)}, {"session", crypto::hex_lower(sid)}, {"admitted", *admitted}});
      continue;
    }
    spawn(serve_peer_opened_lane(weak_from_this(), std::move(lane), std::string(conn_id), std::string(device_id)));
  }
}

boost::asio::awaitable<void> BleLink::serve_peer_opened_lane(std::weak_ptr<BleLink> weak, std::shared_ptr<mux::MuxLane> lane,
                                                            std::string conn, std::string device) {
  auto first = co_await lane->recv();
  if (!first) {
    log::debug(kLinkLog, "a peer-opened session lane ended before its first line was read",
               {{"conn", cut(conn, 16)}, {"error", first.error().text}});
    co_return;
  }
  auto self = weak.lock();
  if (!self) co_return;
  auto raw = self->ble_raw_conn_for(conn);
  auto line = wires::encode_control_line(*first);
  if (!raw || !line) co_return;
  auto dispatcher = self->deps_.receivers.dispatcher;
  self.reset();
  // Named first: GCC 12 destroys a temporary of a co_await expression twice.
  LinkHandoff adopted{conn, device, std::move(*line), std::move(raw)};
  auto served = co_await dispatcher->dispatch_adopted_line(std::move(adopted));
  if (!served) log::debug(kLinkLog, "post-pairing BLE session ended", {{"conn", cut(conn, 16)}, {"error", served.error().text}});
}

}  // namespace qv::ble
