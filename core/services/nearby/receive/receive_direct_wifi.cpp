/*
 * Builds this device's capability line and passes a sender's request for a direct Wi-Fi group to
 * the receiver's link hook. The request is moved piece by piece into an offer, which the hook then
 * owns.
 */
#include "core/services/nearby/receive/receive_direct_wifi.h"

#include "core/domain/sm/radio_avail_table.h"
#include "core/obs/log.h"
#include "core/platform/runtime/run_blocking.h"
#include "core/services/nearby/nearby_log_internal.h"
#include "core/services/peer_wifi/state/local_caps.h"
#include "core/services/sessions/receiver/receive_data_plane.h"

namespace qv::nearby {

std::optional<wires::ControlMessage> receive_caps_line(const peer_wifi::PeerWifiEnv& env) {
  if (!env.registry) return std::nullopt;
  // The election query runs through the blocking wrapper, so the caller must be on a thread that
  // may wait.
  wires::PeerWifiCapsAdv caps = run_blocking([&] { return peer_wifi::awdl_electable(*env.registry, sm::radio_avail_table()); });
  if (caps == wires::PeerWifiCapsAdv{}) return std::nullopt;
  return wires::ControlMessage{wires::PeerWifiCaps{std::move(caps)}};
}

boost::asio::awaitable<bool> serve_receive_direct_wifi(sessions::AdmissionContext& receiver, ReceiveWifiAsk ask) {
  // A reference into `receiver` that is still in use across the await below, so `receiver` must
  // outlive this coroutine.
  const auto& hook = receiver.loop_hooks.peer_wifi_link;
  if (!ask.env.registry || !ask.env.registry->adapter() || !hook) {
    log::warn(kNearbyLog, "direct wi-fi link refused on the receive side (control stays up)",
              {{"session", short_session(ask.session_id)},
               {"error", "peer asked for a direct wi-fi link but no adapter is registered"}});
    co_return false;
  }
  sessions::PeerWifiOffer offer;
  offer.session_id = std::move(ask.session_id);
  offer.session = ask.session;
  offer.peer_device_id = std::move(ask.peer_device_id);
  offer.peer_adv = std::move(ask.peer_adv);
  offer.env = std::move(ask.env);
  // A hosting receiver is reached on the group at the control port the
  // sender already dialled.
  if (ask.control && !ask.control->is_ble()) {
    // Written after the env has moved into the offer and before the control line moves out of
    // `ask`; a BLE line, or one without a local address, leaves the env's port as it was.
    if (auto here = ask.control->local_addr()) offer.env.control_port = here->port;
  }
  offer.anchor = std::move(ask.control);
  if (auto data = receiver.data) {
    // Captures its own copies of the data pointer and session id, so it does not depend on `ask`
    // when the hook calls it.
    offer.watch_block_sources = [data, sid = ask.session](ports::PeerAddressWatcher watcher) {
      data->set_peer_address_watcher(sid, std::move(watcher));
    };
  }
  co_await hook(std::move(offer));
  // True says that the hook was run to its end, not that a group formed.
  co_return true;
}

}  // namespace qv::nearby
