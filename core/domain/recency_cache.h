// The bounded recency cache several services keep their small per-peer or
// per-send memos in (unverified peer addresses, which rung carried a send):
// a text-keyed map with a fixed capacity that forgets its oldest keys first.
// Updating a key held already keeps its age; a removed key leaves the order
// at once. It is CappedOrderedMap under the names its callers use.
//
// Not synchronised: the owner guards it (e.g. inside a NamedMutex).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/domain/capped_ordered_map.h"

namespace qv {

template <class V>
using RecencyCache = CappedOrderedMap<V>;

// Inserts `key` or replaces its value; a new key evicts the oldest keys while
// the cache is at its capacity.
template <class V>
void lru_insert(RecencyCache<V>& cache, std::string key, V value) {
  cache.insert(std::move(key), std::move(value));
}

// Takes `key` out and answers its value, or none when it was not held.
template <class V>
std::optional<V> lru_remove(RecencyCache<V>& cache, std::string_view key) {
  return cache.take(key);
}

}  // namespace qv
