// The loop that reads a link certificates proved, at both of its ends: the
// answering side runs it once the proving line was served, the dialing side
// once its exchange is done. Lines of sessions that hold a lane on the link
// go to their lane, a session that claimed the conn reads the rest, and the
// dispatcher serves whatever is left, one line at a time.
#include "core/obs/log.h"
#include "core/transports/ble/ble_link.h"
#include "core/transports/ble/ble_link_names.h"
#include "core/transports/ble/ble_link_transport.h"
#include "core/transports/ble/line_channel.h"
#include "core/wires/control/control_codec.h"
#include "core/wires/mux/mux_link.h"

namespace qv::ble {

bool BleLink::serves_proven_link(const ports::BleRawConnection& raw) const {
  return proven_.with([&](const auto& m) {
    auto it = m.find(raw.conn_id());
    // A loop of an earlier write turn reads nothing on this one.
    return it != m.end() && it->second.gen == raw.gen();
  });
}

std::shared_ptr<mux::MuxLink> BleLink::proven_link_mux(std::string_view device_id,
                                                       const ports::BleRawConnection& raw) const {
  if (!authenticated_conn_matches(raw.conn_id(), device_id)) return nullptr;
  return proven_.with([&](const auto& m) -> std::shared_ptr<mux::MuxLink> {
    auto it = m.find(raw.conn_id());
    // A loop of an earlier write turn of the conn reads a link that is gone.
    return it == m.end() || it->second.gen != raw.gen() ? nullptr : it->second.mux;
  });
}

std::shared_ptr<mux::MuxLink> BleLink::register_proven_link(std::string_view conn_id, std::string_view device_id,
                                                            const std::shared_ptr<BleRawConn>& raw) {
  // The lanes belong to the device the link proved, never to whoever else
  // the conn happens to be authenticated as.
  if (!authenticated_conn_matches(conn_id, device_id) || serves_post_pairing(conn_id)) return nullptr;
  auto mux = mux::open_fed_mux_link(make_plain_ble_wire(raw));
  const bool first = proven_.with([&](auto& m) {
    if (auto it = m.find(conn_id); it != m.end() && it->second.gen == raw->gen()) return false;
    m.insert_or_assign(std::string(conn_id), ProvenLink{mux, raw->gen()});
    return true;
  });
  return first ? mux : nullptr;
}

void BleLink::serve_proven_link(std::string_view conn_id, std::string_view device_id) {
  auto raw = ble_raw_conn_for(conn_id);
  if (!raw) return;
  LinkHandoff link{std::string(conn_id), std::string(device_id), {}, std::move(raw)};
  const std::string device = resolve_ble_peer_id(link.peer_key);
  // Registered before the loop starts: a send asking for the conn's wire in
  // between must already see the loop as the conn's one reader.
  auto mux = register_proven_link(conn_id, device, link.raw);
  if (!mux) return;
  spawn(read_proven_link_lines(weak_from_this(), std::move(link), device, std::move(mux)));
}

boost::asio::awaitable<void> BleLink::run_proven_link_lines(std::weak_ptr<BleLink> weak, LinkHandoff link) {
  if (!link.raw) co_return;
  std::string device;
  std::shared_ptr<mux::MuxLink> mux;
  {
    auto self = weak.lock();
    if (!self) co_return;
    device = self->resolve_ble_peer_id(link.peer_key);
    mux = self->register_proven_link(link.conn_id, device, link.raw);
  }
  if (!mux) co_return;
  co_await read_proven_link_lines(std::move(weak), std::move(link), std::move(device), std::move(mux));
}

boost::asio::awaitable<void> BleLink::read_proven_link_lines(std::weak_ptr<BleLink> weak, LinkHandoff link,
                                                             std::string device, std::shared_ptr<mux::MuxLink> mux) {
  const std::string conn = link.conn_id;
  const auto raw = link.raw;
  {
    auto self = weak.lock();
    if (!self) co_return;
    log::debug(kLinkLog, "reading the lines that follow on a proven link",
               {{"conn", cut(conn, 16)}, {"peer", cut(device, 16)}});
    // Live sessions of the peer get their standby lane on the link.
    if (self->deps_.session_lanes) self->deps_.session_lanes->link_adopted(device, conn);
  }
  const mux::PeerLaneGate gate = peer_lane_gate(weak, conn, device);
  QvError ended(ErrorKind::Transport, "ble raw closed");
  for (;;) {
    {
      auto l = weak.lock();
      if (!l) co_return;
      if (!l->authenticated_conn_matches(conn, device)) {
        ended = QvError(ErrorKind::Transport, "the BLE link is no longer proven");
        break;
      }
      if (l->serves_post_pairing(conn)) {
        ended = QvError(ErrorKind::Transport, "a post-pairing listener took the BLE link over");
        break;
      }
    }
    auto next = co_await raw->recv_line();
    if (!next) break;
    auto self = weak.lock();
    if (!self) co_return;
    if (auto msg = wires::decode_control_line(*next)) {
      if (!mux::feed_mux_link(*mux, std::move(*msg), gate)) {
        self->take_peer_opened_lanes(*mux, conn, device);
        continue;
      }
    }
    // A session that claimed the conn reads its own lines.
    if (auto claim = self->post_pairing_claim(conn); claim && claim->send(*next)) continue;
    auto dispatcher = self->deps_.receivers.dispatcher;
    self.reset();
    LinkHandoff line = link;
    line.first_line = std::move(*next);
    Status served = co_await dispatcher->dispatch_adopted_line(std::move(line));
    if (!served) {
      log::warn(kWireLog, "incoming BLE control line dropped — no transfer was served",
                {{"conn", cut(conn, 16)}, {"error", served.error().text}});
    }
  }
  // The session lanes end with the loop: their mirrors fail over.
  mux::end_mux_link(*mux, ended);
  if (auto self = weak.lock()) {
    self->proven_.with([&](auto& m) {
      if (auto it = m.find(conn); it != m.end() && it->second.mux == mux) m.erase(it);
    });
    // A claim reads nothing more here, unless a post-pairing listener now
    // feeds it.
    if (!self->serves_post_pairing(conn)) {
      if (auto claim = self->post_pairing_claim(conn)) claim->close();
    }
  }
}

}  // namespace qv::ble
