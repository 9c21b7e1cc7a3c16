/*
 * Counts waiting and proven connections and decides who gets in. An admitted connection enters as
 * waiting, may move once to proven, and is counted out by leaving or by being evicted. The waiting
 * total and the per-address counts change together under the mutex, and an address whose count
 * falls to zero loses its map entry.
 */
#include "core/transports/lan/connection_room.h"

#include <utility>

namespace qv::lan {

void ConnectionRoom::drop_waiting(const Entry& e) {
  --waiting_;
  auto it = waiting_per_peer_.find(e.peer);
  if (it != waiting_per_peer_.end() && --it->second == 0) waiting_per_peer_.erase(it);
}

std::optional<ConnectionRoom::Id> ConnectionRoom::enter(const std::string& peer, bool per_peer_capped, Evict evict) {
  // Called only after the lock is released: closing leads to leave(), which takes the same mutex.
  Evict closing;
  std::optional<Id> admitted;
  {
    std::lock_guard lock(mu_);
    const std::size_t mine = waiting_per_peer_.contains(peer) ? waiting_per_peer_.at(peer) : 0;
    if (per_peer_capped && mine >= caps_.per_peer) return std::nullopt;
    if (waiting_ >= caps_.total) {
      // The address holding the most waiting connections gives up its oldest,
      // unless the newcomer's own address holds as many.
      const std::string* fullest = nullptr;
      std::size_t most = 0;
      for (const auto& [p, n] : waiting_per_peer_) {
        if (n > most) {
          most = n;
          fullest = &p;
        }
      }
      // Compares with the newcomer's count after entry. If it holds none, a fullest address with 1
      // means refusal, while one with 2 loses its oldest.
      if (fullest == nullptr || most <= mine + 1) return std::nullopt;
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->second.proven || it->second.peer != *fullest) continue;
        drop_waiting(it->second);
        closing = std::move(it->second.evict);
        entries_.erase(it);
        break;
      }
    }
    const Id id = next_++;
    entries_.emplace(id, Entry{peer, per_peer_capped, false, std::move(evict)});
    ++waiting_;
    ++waiting_per_peer_[peer];
    admitted = id;
  }
  if (closing) closing();
  return admitted;
}

bool ConnectionRoom::prove(Id id) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return false;
  if (it->second.proven) return true;
  if (proven_ >= caps_.proven) return false;
  drop_waiting(it->second);
  it->second.proven = true;
  it->second.evict = nullptr;
  ++proven_;
  return true;
}

void ConnectionRoom::leave(Id id) {
  // Declared before the lock, so the callback and whatever it captured are destroyed after the
  // mutex is released.
  Evict dropped;
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;  // closed to make room: counted out then
  if (it->second.proven) {
    --proven_;
  } else {
    drop_waiting(it->second);
  }
  dropped = std::move(it->second.evict);
  entries_.erase(it);
}

std::size_t ConnectionRoom::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace qv::lan
