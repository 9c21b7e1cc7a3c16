// The friend LAN mirror: while discovery runs it re-feeds friends' sightings
// the unified device list lacks, drops those of accounts that are no longer
// friends, and empties the store once discovery has stopped. One task per
// discovery run, waking every FriendTimings::lan_mirror_every.
//
// The store is reached only through its lock; the ports (unified list,
// contacts, the LAN intake) are called with no lock held.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/domain/named_mutex.h"
#include "core/platform/wait_clock.h"
#include "core/services/friends/friend_lan_sightings.h"
#include "core/services/friends/friend_timings.h"

namespace qv::friends {

struct FriendLanMirrorPorts {
  std::function<bool()> discovery_running;
  std::function<std::string()> own_account;  // empty without an account
  std::function<bool(const std::string& account)> is_friend;
  // The unified list already holds a LAN leg of this device at this socket address.
  std::function<bool(const std::string& device, const std::string& addr)> row_has_lan_leg;
  std::function<bool(const std::string& device, const std::string& account)> device_in_account_set;
  std::function<void(const std::string& account, const discovery::NearbyDevice&)> feed_sighting;
  std::function<void(const std::string& account, const discovery::NearbyDevice&)> friend_presence;
  std::function<void(const std::string& account)> update_friend_row;
  std::function<void(const std::string& key)> resolve_sighting_alias;
};

using FriendLanSightingsLock = NamedMutex<FriendLanSightings>;

// Empties the store, then updates each account's row once and hands the
// announced keys back to alias resolution.
void refeed_friend_lan_sightings(FriendLanSightingsLock& store, const FriendLanMirrorPorts& ports);

// Removes one sighting; the friend's row is updated when it was the last.
void forget_friend_lan_sighting(FriendLanSightingsLock& store, const FriendLanMirrorPorts& ports,
                                const std::string& key);

// One wake of the mirror.
void friend_lan_mirror_tick(FriendLanSightingsLock& store, const FriendLanMirrorPorts& ports);

// Runs `tick` (a friend_lan_mirror_tick) every `timings.lan_mirror_every` on
// `clock` until `stop` is set or `tick` answers false (what it ticks is gone).
boost::asio::awaitable<void> run_friend_lan_mirror(std::function<bool()> tick, const WaitClock& clock,
                                                   FriendTimings timings, std::shared_ptr<const std::atomic<bool>> stop);

}  // namespace qv::friends
