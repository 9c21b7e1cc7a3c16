// A receive's side of a direct Wi-Fi group the sender asks for: this
// device's capability advert, written before its candidates so that the
// sender can elect a role, and the hand-over of the sender's advert to the
// receiver's link hook, which forms the group and holds it until the
// session ends. Shared by the paired and the same-account receive drivers.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/ports/transports/control_transport.h"
#include "core/services/peer_wifi/state/peer_wifi_env.h"
#include "core/services/sessions/receiver/admission/receiver_admission.h"
#include "core/services/sessions/session_types/session_keys.h"
#include "core/wires/control/control_message.h"

namespace qv::nearby {

// The "peer-wifi-caps" line to write before the candidates; none when this
// device has nothing to offer (no adapter: the empty advert). May block.
std::optional<wires::ControlMessage> receive_caps_line(const peer_wifi::PeerWifiEnv& env);

struct ReceiveWifiAsk {
  std::string session_id;  // 32 lowercase hex
  sessions::SessionId session{};
  std::string peer_device_id;
  wires::PeerWifiCapsAdv peer_adv;
  std::shared_ptr<ports::ControlTransport> control;  // the exchange's line
  peer_wifi::PeerWifiEnv env;
};

// Forms the group through the receiver's hook; false (and the warning
// "direct wi-fi link refused on the receive side (control stays up)") when
// this device has no adapter or no hook. A formation that fails is the
// hook's to log; the control line stays up either way.
boost::asio::awaitable<bool> serve_receive_direct_wifi(sessions::AdmissionContext& receiver, ReceiveWifiAsk ask);

}  // namespace qv::nearby
