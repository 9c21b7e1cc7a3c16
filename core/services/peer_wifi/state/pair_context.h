// The input of one direct Wi-Fi formation, owned by its caller for the
// formation's duration.
#pragma once

#include <memory>
#include <string>

#include "core/platform/peer_wifi/peer_wifi_platform.h"
#include "core/ports/transports/control_transport.h"
#include "core/services/peer_wifi/awdl/awdl_link_bridge.h"
#include "core/services/peer_wifi/state/peer_wifi_env.h"
#include "core/services/sessions/session_types/session_keys.h"
#include "core/wires/control/peer_wifi_messages.h"

namespace qv::peer_wifi {

struct PeerWifiPairContext {
  wires::PeerWifiCapsAdv local_adv;
  wires::PeerWifiCapsAdv peer_adv;
  std::shared_ptr<platform::PeerWifiPlatform> adapter;
  std::shared_ptr<ports::ControlTransport> anchor;  // the session's control line to the peer
  std::string local_device_id;
  std::string peer_device_id;
  std::shared_ptr<AwdlLinkBridge> awdl_bridge;  // may be null
  sessions::SessionId session_id{};
  PeerWifiEnv env{};

  // The session id as 32 lowercase hexadecimal characters.
  std::string session_text() const;
};

}  // namespace qv::peer_wifi
