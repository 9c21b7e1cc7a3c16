// A text-keyed map with a fixed capacity that forgets its oldest keys first.
//
// Age is insertion order: replacing the value of a key already held does not
// make it younger. Insertion order lives in a list that holds exactly the keys
// of the map (a removed key leaves it at once), so a key inserted again after a
// removal is as young as its new insertion, and churn never grows anything
// beyond the entries held.
//
// Not synchronised: the owner guards it (e.g. inside a NamedMutex).
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace qv {

template <class V>
class CappedOrderedMap {
 public:
  // `capacity` is the most entries held; at least 1 for the map to be useful.
  explicit CappedOrderedMap(std::size_t capacity) : capacity_(capacity) {}

  CappedOrderedMap(const CappedOrderedMap&) = delete;  // the index points into entries_
  CappedOrderedMap& operator=(const CappedOrderedMap&) = delete;
  CappedOrderedMap(CappedOrderedMap&&) = default;  // list nodes keep their addresses
  CappedOrderedMap& operator=(CappedOrderedMap&&) = default;

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const { return index_.size(); }
  bool contains(std::string_view key) const { return index_.contains(key); }

  // The value held under `key`, or null. Valid until the entry is removed.
  const V* find(std::string_view key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }

  // Removes the entry under `key`; false when there was none.
  bool erase(std::string_view key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    auto pos = it->second;
    index_.erase(it);  // before the node that owns the key's text goes
    entries_.erase(pos);
    return true;
  }

  // Removes the entry under `key` and answers its value; none when absent.
  std::optional<V> take(std::string_view key) {
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    auto pos = it->second;
    std::optional<V> out(std::move(pos->second));
    index_.erase(it);
    entries_.erase(pos);
    return out;
  }

  // Calls f(key, value) for every entry, oldest first.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [k, v] : entries_) f(std::string_view(k), v);
  }

  // Replaces the value of a key already held, keeping its age; otherwise evicts
  // the oldest entries while the map is full and inserts the key as the youngest.
  void insert(std::string key, V value) {
    if (auto it = index_.find(std::string_view(key)); it != index_.end()) {
      it->second->second = std::move(value);
      return;
    }
    while (index_.size() >= capacity_ && !entries_.empty()) {
      index_.erase(std::string_view(entries_.front().first));
      entries_.pop_front();
    }
    entries_.emplace_back(std::move(key), std::move(value));
    auto pos = std::prev(entries_.end());
    index_.emplace(std::string_view(pos->first), pos);
  }

 private:
  using Entries = std::list<std::pair<std::string, V>>;
  std::size_t capacity_;
  Entries entries_;  // oldest first
  // Keys are views of the texts owned by the list nodes, which never move.
  std::unordered_map<std::string_view, typename Entries::iterator> index_;
};

// Inserts into a capped ordered map (see CappedOrderedMap::insert).
template <class V>
void capped_map_insert(CappedOrderedMap<V>& map, std::string key, V value) {
  map.insert(std::move(key), std::move(value));
}

}  // namespace qv
