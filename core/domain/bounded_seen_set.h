// A bounded set of keys already seen (the offer inbox's and the pairing
// service's replay guards): it holds at most its capacity and forgets its
// oldest keys first. It is CappedOrderedMap with no values.
//
// Not synchronised: the owner guards it (e.g. inside a NamedMutex).
#pragma once

#include <string>

#include "core/domain/capped_ordered_map.h"

namespace qv {

struct SeenMark {
  friend bool operator==(SeenMark, SeenMark) = default;
};

using BoundedSeenSet = CappedOrderedMap<SeenMark>;

// True when `key` was new: it is then held, the oldest keys evicted while the
// set is at its capacity. A key held already changes nothing.
inline bool bounded_seen_insert(BoundedSeenSet& set, std::string key) {
  if (set.contains(key)) return false;
  set.insert(std::move(key), SeenMark{});
  return true;
}

}  // namespace qv
