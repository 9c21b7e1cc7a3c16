// The post-pairing listener: the task that serves an adopted link for as
// long as its peer is one this device talks to, handing every control
// message the link's wire yields to the dispatcher (whose sealing rules then
// apply).
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/obs/log.h"
#include "core/transports/ble/ble_conn.h"
#include "core/transports/ble/ble_link.h"
#include "core/transports/ble/ble_link_names.h"
#include "core/transports/ble/line_family.h"
#include "core/wires/control/control_codec.h"
#include "core/wires/mux/mux_link.h"

namespace qv::ble {
namespace detail_post_pairing_listener {

using namespace boost::asio::experimental::awaitable_operators;

// The next message, or an error once the listener is stopped: the read is
// dropped before it takes a line, so the next reader gets every line.
boost::asio::awaitable<Result<wires::ControlMessage>> read_unless_stopped(ports::ControlTransport& wire,
                                                                          const PostPairingStop& stop) {
  auto woken = stop.wake().subscribe();
  if (stop.load()) co_return fail(ErrorKind::Transport, "post-pairing listener stopped");
  auto got = co_await (wire.recv() || woken.changed());
  if (got.index() == 1) co_return fail(ErrorKind::Transport, "post-pairing listener stopped");
  co_return std::get<0>(std::move(got));
}

// A quick-code request or a quick-send hello the listener met goes on with
// the link once the listener reads no more.
void hand_on_quick_share(const std::weak_ptr<BleLink>& weak, const std::string& conn, const std::string& device,
                        PostPairingStop& stop) {
  auto line = stop.take_handed_on();
  auto self = weak.lock();
  if (!line || !self) return;
  auto raw = self->ble_raw_conn_for(conn);
  if (!raw) return;
  log::debug(kLinkLog, "a quick share reached a held link — the post-pairing listener hands the link on",
             {{"conn", cut(conn, 16)}});
  const bool code = classify_ble_line(*line) == LineFamily::QuickCode;
  LinkHandoff handoff{conn, device, std::move(*line), std::move(raw)};
  if (code) self->receivers().quick_code->take_quick_code_link(std::move(handoff));
  else self->receivers().pairing->take_pairing_link(std::move(handoff));
}

}  // namespace detail_post_pairing_listener
using namespace detail_post_pairing_listener;

boost::asio::awaitable<void> BleLink::run_post_pairing_listener(std::weak_ptr<BleLink> weak, std::string conn,
                                                                std::string device,
                                                                std::shared_ptr<PostPairingStop> cancel,
                                                                std::shared_ptr<ports::ControlTransport> wire,
                                                                std::shared_ptr<mux::MuxLink> mux, std::uint64_t gen) {
  auto say = [&](std::string_view text) {
    log::debug(kLinkLog, text, {{"conn", cut(conn, 16)}, {"peer", cut(device, 16)}});
  };
  say("post-pairing wire listener armed");
  const mux::PeerLaneGate gate = peer_lane_gate(weak, conn, device);
  QvError ended(ErrorKind::Transport, "post-pairing listener stopped");
  for (;;) {
    auto self = weak.lock();
    if (!self) co_return;
    const bool served = self->trust().peer_tier(device).has_value() || self->peer_transfer_state(device, 1) == 3 ||
                        self->trust().is_quick_share_peer(device);
    if (!served) {
      say("peer no longer paired — stopping the post-pairing listener");
      break;
    }
    auto raw = self->ble_raw_conn_for(conn);
    if (!raw) {
      say("post-pairing listener stopping — the raw transport was already gone at the top of the loop");
      break;
    }
    if (raw->gen() != gen) {
      say("post-pairing listener stopping — its link was replaced on this conn id");
      break;
    }
    if (cancel->load()) {
      log::debug(kLinkLog, "post-pairing listener cancelled — no longer serving the link", {{"conn", cut(conn, 16)}});
      break;
    }
    auto dispatcher = self->deps_.receivers.dispatcher;
    self.reset();
    auto msg = co_await read_unless_stopped(*wire, *cancel);
    if (cancel->load()) {
      log::debug(kLinkLog, "post-pairing listener cancelled — no longer serving the link", {{"conn", cut(conn, 16)}});
      break;
    }
    if (!msg) {
      if (msg.error().kind == ErrorKind::Protocol) {
        log::debug(kLinkLog, "skipping an undecodable line on a reused conn",
                   {{"conn", cut(conn, 16)}, {"error", msg.error().text}});
        continue;
      }
      log::debug(kLinkLog, "post-pairing wire read ended", {{"conn", cut(conn, 16)}, {"error", msg.error().text}});
      ended = msg.error();
      break;
    }
    if (mux) {
      auto back = mux::feed_mux_link(*mux, std::move(msg), gate);
      if (!back) {
        if (auto l = weak.lock()) l->take_peer_opened_lanes(*mux, conn, device);
        continue;
      }
      msg = std::move(*back);
    }
    auto line = wires::encode_control_line(*msg);
    if (!line) continue;
    // A session that claimed the conn reads its own lines.
    if (auto l = weak.lock()) {
      if (auto claim = l->post_pairing_claim(conn); claim && claim->send(*line)) continue;
    }
    // Named first: GCC 12 destroys a temporary of a co_await expression twice.
    LinkHandoff adopted{conn, device, std::move(*line), raw};
    auto served_line = co_await dispatcher->dispatch_adopted_line(std::move(adopted));
    if (!served_line) {
      log::debug(kLinkLog, "post-pairing BLE session ended",
                 {{"conn", cut(conn, 16)}, {"error", served_line.error().text}});
    }
  }
  // The session lanes end with the listener: their mirrors fail over.
  if (mux) mux::end_mux_link(*mux, ended);
  // Only this listener's own entry: a newer session's stays. A claim on the
  // conn reads nothing more.
  if (auto self = weak.lock()) {
    if (auto claim = self->post_pairing_claim(conn)) claim->close();
    self->post_pairing_.with([&](auto& m) {
      if (auto it = m.find(conn); it != m.end() && it->second.cancel == cancel) m.erase(it);
    });
  }
  cancel->ended().publish(true);
  hand_on_quick_share(weak, conn, device, *cancel);
}

}  // namespace qv::ble
