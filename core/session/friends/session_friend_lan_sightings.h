// The session's record of friends' devices seen on the LAN: a friend's
// device is recorded when its advert is recognised, the mirror feeds the
// record into the unified device list while a discovery run lasts, and the
// record is emptied (each friend's row told once) when discovery stops or
// the identity is wiped.
//
// The store is reached only under "friend lan sightings lock"; the unified
// list and the contact store are called after it is released.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/services/discovery/nearby_device.h"
#include "core/services/friends/friend_lan_mirror.h"

namespace qv::session {
class CoreSession;
}

namespace qv::friends {

// Stores or replaces the friend's sighting under its device id, then shows
// the friend as present on the LAN.
void record_friend_lan_sighting(session::CoreSession& core, const std::string& account,
                                const discovery::NearbyDevice& sighting);

// Empties the record; each friend that had a sighting gets its row updated
// once, and each device row the mirror had fed is resolved again.
void refeed_session_friend_lan_sightings(session::CoreSession& core);

// The mirror's view of the session; `running` tells whether its discovery
// run still lasts.
FriendLanMirrorPorts session_friend_lan_mirror_ports(std::weak_ptr<session::CoreSession> core,
                                                     std::shared_ptr<const std::atomic<bool>> stopped);

// Starts the mirror of one discovery run on the session's runtime and clock:
// it wakes every FriendTimings::lan_mirror_every until the returned flag is
// set (the run ended) or the session is gone.
std::shared_ptr<std::atomic<bool>> start_friend_lan_mirror(session::CoreSession& core);

}  // namespace qv::friends
