// The room a listener keeps for connections that have not yet shown they
// belong to a session: capped in all and per peer address, so that peers
// holding connections open without using them cannot shut an honest sender
// out. At the cap a newcomer is let in by closing the oldest waiting
// connection of the address that holds the most, when that address holds more
// than the newcomer's; a connection that proved a session counts no more
// against the caps and is never the one closed.
//
// Thread-safe: one mutex, never held while a connection is closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace qv::lan {

class ConnectionRoom {
 public:
  struct Caps {
    std::size_t total = 0;     // waiting connections in all
    std::size_t per_peer = 0;  // waiting connections of one address
    std::size_t proven = 0;    // connections that proved a session
  };
  using Id = std::uint64_t;
  // Closes a connection that must make room; its owner then calls leave().
  using Evict = std::function<void()>;

  explicit ConnectionRoom(Caps caps) : caps_(caps) {}

  // Lets one more connection from `peer` in, or nothing when it must be
  // refused. `per_peer_capped`: false for a peer bounded only by the total
  // (loopback, which carries every relayed lane). Any connection closed to
  // make room is closed through its Evict before this returns.
  std::optional<Id> enter(const std::string& peer, bool per_peer_capped, Evict evict);
  // The connection proved a session: it leaves the waiting counts. False
  // (and it stays waiting) when the proven cap is reached.
  bool prove(Id id);
  void leave(Id id);

  std::size_t waiting() const;

 private:
  struct Entry {
    std::string peer;
    bool per_peer_capped = false;
    bool proven = false;
    Evict evict;
  };
  void drop_waiting(const Entry& e);  // mutex held

  const Caps caps_;
  mutable std::mutex mu_;
  Id next_ = 1;
  std::map<Id, Entry> entries_;  // by id: oldest first
  std::map<std::string, std::size_t> waiting_per_peer_;
  std::size_t waiting_ = 0;
  std::size_t proven_ = 0;
};

}  // namespace qv::lan
