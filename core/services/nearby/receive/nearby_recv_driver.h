// The receiving half of a paired (or quick-share) peer's candidate exchange:
// the gate (does this device serve the peer at all), the session's transfer
// key registered with the receiver, this device's candidates, then the wait
// within the negotiation budget for the sender's data rung: a session-hello
// (served by the receiver's admission, which hands a certless hello to the
// nearby receive session), path questions, or a new exchange that supersedes
// this one. One coroutine per exchange on the core runtime; the control line
// stays up when it ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/domain/error.h"
#include "core/ports/transports/control_transport.h"
#include "core/services/nearby/anchor_rung.h"
#include "core/services/peer_wifi/state/peer_wifi_env.h"
#include "core/services/sessions/receiver/admission/receiver_admission.h"
#include "core/wires/control/control_message.h"

namespace qv::nearby {

class NearbyHost;

struct NearbyRecvBounds {
  std::chrono::milliseconds rung_budget{20'000};      // no wire of the session answers the mirror's query
  std::chrono::milliseconds mirror_rung_budget{90'000};
  std::chrono::milliseconds path_hold{120'000};
};

struct NearbyRecvInputs {
  std::string session_id;  // the sender's text, as its candidates named it
  std::optional<wires::SealSaltAdv> seal_salt;  // what came with the exchange
  std::shared_ptr<NearbyHost> host;
  std::shared_ptr<ports::ControlTransport> control;
  std::string peer;  // a device id, or on BLE possibly an unresolved transport id; empty: unknown
  std::optional<std::string> ble_conn;
  AnchorRung anchor = AnchorRung::Lan;
  std::shared_ptr<sessions::AdmissionContext> receiver;  // null: no receiver runs
  NearbyRecvBounds bounds{};
  // Where a direct Wi-Fi request finds its adapter; the process's by default.
  peer_wifi::PeerWifiEnv wifi_env{};
  // Serves the peeked session-hello; none: the receiver's admission.
  std::function<boost::asio::awaitable<Status>(std::shared_ptr<sessions::AdmissionContext>,
                                               std::shared_ptr<ports::ControlTransport>)>
      serve_hello;
};

// Success (a served session that ended well, a re-sent exchange of a
// completed session, a quick share the peer ended, an answered
// "unknown-peer"), or: the gate's refusals ("device {} is mid-transfer —
// deferring the stale-pair unknown-peer NACK", "device {} has a known account
// binding but reached the stranger (candidates) path — closing without an
// unknown-peer NACK", "BLE transfer conn peer {} is an unresolved transport id
// (transient)", "same-account KEX: roster peer opened the pairing
// (candidates) path with no pairing record — expected the same-account KEX
// (session-hello) path", the write of "unknown-peer"); Transport "no receiver
// is running on this device"; "bad session id in BLE candidates"; the
// writes' errors; "rung-peek: no rung selected within {budget}"; Transport
// "webrtc transport is not installed"; the served session's result.
boost::asio::awaitable<Status> run_nearby_recv_driver(NearbyRecvInputs in);

}  // namespace qv::nearby
