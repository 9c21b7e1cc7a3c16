// The receiving side of a direct Wi-Fi formation, as a receive driver starts
// it: the sender offered its capability advert on the session's control
// anchor during its path pick, and this device answers by running the link
// service in the mirror-image role. The held group lives as long as the
// receive; ReceiveLinkHolds keeps it until the receive ends.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/domain/named_mutex.h"
#include "core/ports/transports/control_transport.h"
#include "core/services/peer_wifi/service/peer_wifi_link.h"
#include "core/wires/control/peer_wifi_messages.h"

namespace qv::peer_wifi {

struct ReceiveLinkRequest {
  std::string local_device_id;
  std::string peer_device_id;
  sessions::SessionId session_id{};
  wires::PeerWifiCapsAdv peer_adv;
  std::shared_ptr<ports::ControlTransport> anchor;
  PeerWifiEnv env{};
};

// Whether the advert offers any direct lane (hosting, joining or AWDL).
bool offers_direct_lane(const wires::PeerWifiCapsAdv& adv);

// Runs the formation when the advert offers a direct lane and an adapter is
// registered; none otherwise (nothing is sent), or when it failed (the link
// service has told the peer and recorded the failure).
boost::asio::awaitable<std::optional<HeldGroup>> serve_peer_wifi_link(ReceiveLinkRequest request);

// The groups of running receives, by session id text. Thread-safe; the lock
// is held for the map alone, never while a group is left.
class ReceiveLinkHolds {
 public:
  // Keeps `hold` for `session`; one kept earlier for it is released.
  void keep(const std::string& session, HeldGroup hold);
  // Releases the session's group, if any (inside a blocking section).
  void release(const std::string& session);
  bool holds(const std::string& session);

 private:
  NamedMutex<std::map<std::string, HeldGroup>> holds_{"held group lock"};
};

}  // namespace qv::peer_wifi
