/*
 * Holds recent sightings in a map by key, with a queue that remembers the order in which keys
 * first arrived. The two always hold the same keys, so every method that adds or removes an entry
 * changes both. Removal returns what the caller has to report, and readers get copies. The class
 * does no locking of its own.
 */
#include "core/services/friends/friend_lan_sightings.h"

#include <algorithm>
#include <set>

namespace qv::friends {

void FriendLanSightings::record(const std::string& key, std::string account_id, discovery::NearbyDevice sighting) {
  // A new sighting starts unannounced even when it replaces an announced one, so the flag must be
  // set again after the next feed.
  FriendLanSighting entry{std::move(account_id), std::move(sighting), false};
  if (auto it = entries_.find(key); it != entries_.end()) {
    it->second = std::move(entry);
    return;
  }
  // With a cap of 2 and keys a and b stored, a new c evicts a. The check on order_ ends the loop
  // at a cap of 0.
  while (entries_.size() >= cap_ && !order_.empty()) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
  entries_.emplace(key, std::move(entry));
  order_.push_back(key);
}

std::optional<std::string> FriendLanSightings::forget(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // Taken out before the erase, which destroys the entry and invalidates the iterator.
  std::string account = std::move(it->second.account_id);
  entries_.erase(it);
  std::erase(order_, key);
  const bool still_seen =
      std::ranges::any_of(entries_, [&](const auto& kv) { return kv.second.account_id == account; });
  if (still_seen) return std::nullopt;
  return account;
}

FriendLanRefeed FriendLanSightings::refeed() {
  // The set reduces repeated accounts to one and gives them in ascending order.
  std::set<std::string> accounts;
  FriendLanRefeed out;
  for (const auto& key : order_) {
    // `at` relies on every queued key being in the map and would throw otherwise.
    const auto& e = entries_.at(key);
    accounts.insert(e.account_id);
    if (e.announced) out.announced_keys.push_back(key);
  }
  out.accounts.assign(accounts.begin(), accounts.end());
  entries_.clear();
  order_.clear();
  return out;
}

void FriendLanSightings::mark_announced(const std::string& key) {
  if (auto it = entries_.find(key); it != entries_.end()) it->second.announced = true;
}

std::optional<FriendLanSighting> FriendLanSightings::find(const std::string& key) const {
  if (auto it = entries_.find(key); it != entries_.end()) return it->second;
  return std::nullopt;
}

std::vector<std::pair<std::string, FriendLanSighting>> FriendLanSightings::entries() const {
  std::vector<std::pair<std::string, FriendLanSighting>> out;
  out.reserve(order_.size());
  for (const auto& key : order_) out.emplace_back(key, entries_.at(key));
  return out;
}

}  // namespace qv::friends
