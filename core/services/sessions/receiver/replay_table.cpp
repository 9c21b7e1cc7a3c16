/*
 * Remembers session ids with the time each was last recorded and answers whether an id is still
 * inside the replay window. check_and_record looks up and inserts under one lock, so two threads
 * presenting the same new id cannot both get true. Insertions go through insert_locked, which
 * needs mu_ held and keeps the table bounded.
 */
#include "core/services/sessions/receiver/replay_table.h"

#include <cstring>

namespace qv::sessions {

std::size_t ReplayTable::IdHash::operator()(const transfer::SessionIdBytes& id) const {
  // Session ids are random bytes chosen by peers; mixing both halves keeps a
  // chosen-collision flood from degrading the map more than any other input.
  std::uint64_t a, b;
  std::memcpy(&a, id.data(), 8);
  std::memcpy(&b, id.data() + 8, 8);
  std::uint64_t h = a * 0x9E3779B97F4A7C15ull ^ (b + 0x632BE59BD9B4E019ull + (a << 6) + (a >> 2));
  h ^= h >> 31;
  return std::size_t(h);
}

bool ReplayTable::check_and_record(const transfer::SessionIdBytes& id) {
  const std::uint64_t now = clock_.mono_ms();
  std::lock_guard lock(mu_);
  // The clock is read before the lock, so another thread may have stored a later time; the min
  // makes that age 0 instead of letting it wrap. An id recorded at 1,000 ms is refused at 300,999
  // and accepted at 301,000.
  if (auto it = seen_.find(id); it != seen_.end() && now - std::min(now, it->second) < kReplayWindowMs) return false;
  insert_locked(id, now);
  return true;
}

bool ReplayTable::recently_seen(const transfer::SessionIdBytes& id) const {
  const std::uint64_t now = clock_.mono_ms();
  std::lock_guard lock(mu_);
  auto it = seen_.find(id);
  return it != seen_.end() && now - std::min(now, it->second) < kReplayWindowMs;
}

void ReplayTable::note(const transfer::SessionIdBytes& id) {
  const std::uint64_t now = clock_.mono_ms();
  std::lock_guard lock(mu_);
  insert_locked(id, now);
}

void ReplayTable::insert(const transfer::SessionIdBytes& id, std::uint64_t now_ms) {
  std::lock_guard lock(mu_);
  insert_locked(id, now_ms);
}

std::size_t ReplayTable::size() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

void ReplayTable::insert_locked(const transfer::SessionIdBytes& id, std::uint64_t now_ms) {
  // Refreshing a known id adds no entry, so it evicts nothing even when the table is full.
  if (seen_.size() >= kReplayTableCapacity && !seen_.contains(id)) {
    std::erase_if(seen_, [&](const auto& e) { return now_ms - std::min(now_ms, e.second) >= kReplayWindowMs; });
    if (seen_.size() >= kReplayTableCapacity) {
      auto oldest = seen_.begin();
      for (auto it = seen_.begin(); it != seen_.end(); ++it) {
        if (it->second < oldest->second) oldest = it;
      }
      seen_.erase(oldest);
    }
  }
  seen_[id] = now_ms;
}

}  // namespace qv::sessions
