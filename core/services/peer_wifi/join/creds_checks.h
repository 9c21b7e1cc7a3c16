// The joiner's checks of the host's group credentials, in their fixed order,
// and the join request built from credentials that pass. Pure; the fuzz
// target drives it with arbitrary messages.
#pragma once

#include <optional>
#include <string_view>

#include "core/platform/peer_wifi/peer_wifi_group.h"
#include "core/services/peer_wifi/state/peer_wifi_error.h"
#include "core/wires/control/peer_wifi_messages.h"

namespace qv::peer_wifi {

// Refuses credentials that came over a line that is not sealed (the group key
// must never cross one), then: another session's, a host address that is not
// an IP, a joiner address that is not an IP or is missing for static
// addressing, platform-assigned addressing without a group token, link-local
// addressing with a host address outside fe80::/10. Each as CredsUnusable.
WifiResult<platform::GroupJoinRequest> check_peer_wifi_creds(const wires::PeerWifiCreds& creds,
                                                             std::string_view session_text, bool anchor_sealed);

// Whether the text is an IPv6 address inside fe80::/10.
bool is_fe80_link_local(std::string_view ip);
// Whether the text is an IPv4 or IPv6 address.
bool is_ip_text(std::string_view ip);

}  // namespace qv::peer_wifi
