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
#include <utility>
#include <vector>

#include "core/domain/crypto/bytes.h"
#include "core/domain/error.h"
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

// This device's "friend-dial" tag for the friend whose account key is
// `friend_account_pub`, for the epoch now. Keystore "friend dial tag: no
// account key material on this device"; the key agreement's error.
Result<std::string> session_friend_dial_tag(session::CoreSession& core, const crypto::Ed25519PublicKey& friend_account_pub);

// The pinned friend (account id, device id) whose device sent the dial tag
// `tag`: the friends' known devices, stored then proven, tried over three
// epochs around now; none without key material or when no device matches.
std::optional<std::pair<std::string, std::string>> session_match_friend_dial_tag(session::CoreSession& core,
                                                                                  const std::string& tag);

// What a heard advert's tokens named: the device (a dark advert's id once
// resolved, else the advert's own) and its account (this account's for a
// sibling, empty for a paired device).
struct LanAdvertMatch {
  std::string device_id;
  std::string account_id;
};

// Resolves the advert's tokens; none when they name nobody (always for an
// advert without tokens). Reads the key store and the stores under their
// locks, then the tag cache under "friend tag cache lock".
std::optional<LanAdvertMatch> resolve_lan_advert(session::CoreSession& core, const discovery::NearbyDevice& advert);

// A heard advert (filed under `device.device_id`) whose tokens named a
// friend: the friend's rows take the device if it is one of the friend's
// known devices, else the friend shows as present on the LAN at account
// level only. Nothing for this account's own devices.
void on_friend_lan_advert(session::CoreSession& core, const discovery::NearbyDevice& device,
                          const LanAdvertMatch& match);

}  // namespace qv::friends
