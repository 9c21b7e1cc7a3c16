// The friends service on the LAN: the rotating tokens this device's advert
// carries, and a heard advert recognised as a friend's by its tokens, with
// no call to the account server.
//
// Each reads the key store and copies the contacts under their lock, then
// computes with no lock held. Called from the advertiser's and the scan's
// threads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/services/discovery/nearby_advert.h"
#include "core/services/discovery/nearby_device.h"

namespace qv::session {
class CoreSession;
}

namespace qv::friends {

// This device's token list for the advert epoch now; empty without an account.
std::vector<std::string> session_friend_advert_tokens(session::CoreSession& core, bool dark);

// The advert sent while this device is not visible: a device id of 64 "0",
// the run's alias for this epoch, the LAN address advertised and the dark
// token list (the sibling beacon, the dark friend tags and the paired tags);
// none without key material or when the list is empty.
std::optional<discovery::NearbyAdvert> build_dark_advert(session::CoreSession& core,
                                                         const crypto::ByteArray<32>& run_secret,
                                                         const std::string& lan_addr);

// A LAN advert was heard (and filed): when its tokens name a friend, the
// friend's rows take the device if it is one of the friend's known devices,
// else the friend shows as present on the LAN at account level only.
void on_friend_lan_advert(session::CoreSession& core, const discovery::NearbyDevice& advert);

}  // namespace qv::friends
