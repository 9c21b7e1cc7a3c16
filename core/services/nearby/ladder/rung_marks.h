// The rung-mark cache: per peer, one byte telling what the last send ladder
// concluded about the peer's server rung, kept in a bounded recency cache
// under one lock: past its capacity the oldest peer goes first.
//
// Thread-safe: one lock ("rung marks lock"), held only for the update.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/domain/named_mutex.h"
#include "core/domain/recency_cache.h"

namespace qv::nearby {

class RungMarks {
 public:
  explicit RungMarks(std::size_t capacity = 256) : marks_("rung marks lock", capacity) {}

  // Inserts or refreshes the peer's mark.
  void mark(std::string_view peer, std::uint8_t value);
  // Forgets the peer's mark; nothing when it has none.
  void clear(std::string_view peer);
  std::optional<std::uint8_t> get(std::string_view peer) const;
  std::size_t size() const;

 private:
  NamedMutex<RecencyCache<std::uint8_t>> marks_;
};

}  // namespace qv::nearby
