// What a send needs to take a direct Wi-Fi group its path pick forms: whether
// the pick may try one, the peer's data plane on the group, and the one
// release of the group, run by whoever lets it go first (the send's end, its
// move to a better path, or a failure before the session started).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/ports/transports/control_transport.h"
#include "core/services/nearby/key_material.h"
#include "core/services/sessions/guidance/service/path_pick.h"

namespace qv::nearby {

class NearbyHost;

// The pick's direct Wi-Fi context: none when this device has no adapter, or
// when the pick's line is not sealed (the group's key would go in the clear,
// so the formation could never finish).
std::optional<sessions::guidance::WifiPairContext> direct_wifi_pair(NearbyHost& host, const KexCredentials& own,
                                                                    const std::string& peer,
                                                                    const ports::ControlTransport& pick_line);

// The peer's data plane at the address the probe confirmed over the group.
ports::SocketEndpoint group_data_addr(const sessions::guidance::PeerWifiLink& link, std::uint16_t data_port);

// Releases the group once; empty for no hold. The adapter may block while it
// leaves, so the call steps out of the runtime first.
std::function<void()> group_release_of(std::shared_ptr<peer_wifi::GroupHold> hold);

}  // namespace qv::nearby
