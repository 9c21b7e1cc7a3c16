// The core's subscription to direct Wi-Fi capability changes: after every
// grant change the adapter reports, the lane states are read again (and so
// recorded in the `radio_avail` table), so the next advert, path offer and
// radio summary see the new lanes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "core/platform/peer_wifi/peer_wifi_registry.h"

namespace qv::sm {
class RadioAvailTable;
}
namespace qv::session {
class SessionHooks;
}

namespace qv::peer_wifi {

// Runs until cancelled: re-reads the lanes (inside run_blocking) once per
// grant change made after it started.
boost::asio::awaitable<void> reread_lanes_on_grant_changes(platform::PeerWifiRegistry& registry,
                                                           sm::RadioAvailTable& radios);

// Joins the core session's open: the subscription runs on the session's
// runtime for the session's life.
void join_peer_wifi_session_hooks(session::SessionHooks& hooks);

}  // namespace qv::peer_wifi
