/*
 * Keeps the marks in a recency cache that is touched only inside marks_.with, so replacing a mark
 * is one step to other threads.
 */
#include "core/services/nearby/ladder/rung_marks.h"

#include <string>

namespace qv::nearby {

void RungMarks::mark(std::string_view peer, std::uint8_t value) {
  marks_.with([&](auto& m) {
    // A refresh makes the mark the youngest again.
    lru_remove(m, peer);
    lru_insert(m, std::string(peer), value);
  });
}

void RungMarks::clear(std::string_view peer) {
  marks_.with([&](auto& m) { lru_remove(m, peer); });
}

std::optional<std::uint8_t> RungMarks::get(std::string_view peer) const {
  return marks_.with([&](const auto& m) -> std::optional<std::uint8_t> {
    // The pointer leads into the cache, so the byte is copied out before the lock is released.
    const auto* v = m.find(peer);
    if (!v) return std::nullopt;
    return *v;
  });
}

std::size_t RungMarks::size() const {
  return marks_.with([](const auto& m) { return m.size(); });
}

}  // namespace qv::nearby
