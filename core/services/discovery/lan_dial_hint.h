// A same-account device that opened a control connection to this one is
// reachable at the address it came from: when the registry knows no LAN
// control address for it, or another one, that address becomes its dial hint,
// so this device can dial it back (a clip of its own, a fetch) even when the
// peer's adverts never reach it.
#pragma once

#include <optional>
#include <string_view>

#include "core/ports/transports/socket_addr.h"
#include "core/services/discovery/unified_registry.h"

namespace qv::discovery {

inline constexpr std::uint16_t kLanControlDefaultPort = 53318;

// `remote` is the connection's peer address, when the carrier has one. No
// address, one that is link-local, unique-local or shared, an unknown or
// unreachable row: nothing. The same IP as the row's hint, or a row already
// heard on the LAN: its LAN lane is only marked as sighted now. Otherwise the
// row's hint becomes the IP with the default control port, the lane is
// sighted and the row's update goes to the listener.
void rearm_lan_dial_hint(UnifiedRegistry& registry, std::string_view peer_device_id,
                         const std::optional<ports::SocketAddr>& remote);

}  // namespace qv::discovery
