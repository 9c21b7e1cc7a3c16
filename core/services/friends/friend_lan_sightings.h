// The short-lived record of friends' devices seen on the LAN: the friend send
// reads it as a dial hint, the LAN intake and the pairing side write it, and
// the mirror feeds it into the unified device list while discovery runs.
//
// Plain data: the session keeps it behind "friend lan sightings lock". Every
// operation returns what the caller must tell the unified list, so the caller
// notifies after releasing the lock. Never persisted.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/services/discovery/nearby_device.h"

namespace qv::friends {

struct FriendLanSighting {
  std::string account_id;
  discovery::NearbyDevice sighting;
  // Set once the mirror fed the sighting into the unified list as a device row.
  bool announced = false;
  friend bool operator==(const FriendLanSighting&, const FriendLanSighting&) = default;
};

// What a refeed leaves the caller to do once the lock is released.
struct FriendLanRefeed {
  std::vector<std::string> accounts;       // each distinct account once, ascending
  std::vector<std::string> announced_keys;  // device rows to rebuild or remove
  friend bool operator==(const FriendLanRefeed&, const FriendLanRefeed&) = default;
};

class FriendLanSightings {
 public:
  explicit FriendLanSightings(std::size_t cap = 256) : cap_(cap) {}

  // Stores or replaces the entry under `key` (not yet announced). A new key
  // while the store is full first evicts the oldest keys; a replaced key keeps
  // its place in the order.
  void record(const std::string& key, std::string account_id, discovery::NearbyDevice sighting);

  // Removes the entry. Gives the account whose unified row needs an update,
  // when the entry was its last sighting; nothing for an unknown key.
  std::optional<std::string> forget(const std::string& key);

  // Empties the store in one step.
  FriendLanRefeed refeed();

  void mark_announced(const std::string& key);

  std::optional<FriendLanSighting> find(const std::string& key) const;
  // Copies of every entry with its key, in insertion order.
  std::vector<std::pair<std::string, FriendLanSighting>> entries() const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::size_t cap_;
  std::map<std::string, FriendLanSighting> entries_;
  std::deque<std::string> order_;
};

}  // namespace qv::friends
